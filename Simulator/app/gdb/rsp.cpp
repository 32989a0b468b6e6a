// Packet framing, checksums, escapes and hex for the GDB remote serial protocol.
#include "app/gdb/rsp.h"

#include <algorithm>

namespace sim::gdb {
namespace {

// Converts between payloads and the characters on the wire, in both directions. encode_packet
// escapes, then compresses runs, then adds the checksum; decode_reply undoes the first two in
// reverse order. PacketReader goes the other way through a small state machine, checking each
// frame with the same checksum and hex digit helpers but leaving escapes in the payload for its
// user to undo. Malformed input gives nullopt from the decoders and a BadPacket event from the
// reader.
constexpr char kHexDigits[] = "0123456789abcdef";

// Gives -1 for anything but a hex digit; callers must test for that before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool needs_escape(char c) {
  return c == '$' || c == '#' || c == '}' || c == '*';
}

// Run-length counts are sent as count + 29; '#' and '$' (counts 6 and 7) may not appear and
// nothing above '~' (count 97).
constexpr std::size_t kMaxRepeat = 97;
// Here n counts the copies after the first character. Below 3 the two-character count saves
// nothing.
bool repeat_allowed(std::size_t n) {
  return n >= 3 && n <= kMaxRepeat && n != 6 && n != 7;
}

}  // namespace

// Unsigned wraparound keeps the low byte right for input of any length. For "OK", 0x4F + 0x4B
// gives 0x9A.
std::uint8_t checksum(std::string_view data) {
  unsigned sum = 0;
  for (char c : data) sum += static_cast<unsigned char>(c);
  return static_cast<std::uint8_t>(sum);
}

std::string encode_packet(std::string_view payload) {
  std::string escaped;
  escaped.reserve(payload.size());
  for (char c : payload) {
    if (needs_escape(c)) {
      escaped.push_back('}');
      // The flipped characters need no escape themselves: '#' (0x23) becomes 0x03 and '}' (0x7D)
      // becomes ']'.
      escaped.push_back(static_cast<char>(c ^ 0x20));
    } else {
      escaped.push_back(c);
    }
  }
  std::string body;
  body.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size();) {
    const char c = escaped[i];
    std::size_t run = 1;
    while (i + run < escaped.size() && escaped[i + run] == c) ++run;
    body.push_back(c);
    std::size_t extra = run - 1;  // copies after the first
    i += run;
    // An escape prefix never repeats, so runs only ever hold plain characters.
    while (extra > 0) {
      if (extra < 3) {
        body.append(extra, c);
        break;
      }
      // Takes the longest count allowed, stepping over 7 and 6 down to 5. Eight equal characters
      // leave extra at 7: a count of 5 goes out, then one literal, then the last copy as plain
      // text.
      std::size_t n = std::min(extra, kMaxRepeat);
      while (!repeat_allowed(n)) --n;
      body.push_back('*');
      body.push_back(static_cast<char>(n + 29));
      extra -= n;
      // A further count needs a literal in front of it, and that literal is itself one of the
      // copies still owed.
      if (extra > 0) {
        body.push_back(c);
        --extra;
      }
    }
  }
  // The sum covers the body as sent, with escapes and counts included.
  const std::uint8_t sum = checksum(body);
  std::string out;
  out.reserve(body.size() + 4);
  out.push_back('$');
  out += body;
  out.push_back('#');
  out.push_back(kHexDigits[sum >> 4]);
  out.push_back(kHexDigits[sum & 15]);
  return out;
}

std::optional<std::string> decode_reply(std::string_view payload) {
  std::string expanded;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '*') {
      if (expanded.empty() || i + 1 >= payload.size()) return std::nullopt;
      // The count byte is consumed together with its '*', so a count of 13, which is itself sent
      // as '*', is not taken for a new run.
      const int n = static_cast<unsigned char>(payload[++i]) - 29;
      if (n < 0) return std::nullopt;
      expanded.append(static_cast<std::size_t>(n), expanded.back());
    } else {
      expanded.push_back(payload[i]);
    }
  }
  // Escapes go last because encode_packet applied them first.
  return unescape_binary(expanded);
}

std::optional<std::string> unescape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '}') {
      if (++i == data.size()) return std::nullopt;
      out.push_back(static_cast<char>(data[i] ^ 0x20));
    } else {
      out.push_back(data[i]);
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Lowest byte first: 0x08000123 becomes "23010008".
std::string hex_le32(std::uint32_t value) {
  std::string out(8, '0');
  for (int i = 0; i < 4; ++i) {
    const unsigned b = (value >> (8 * i)) & 0xFF;
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 15];
  }
  return out;
}

std::optional<std::uint32_t> parse_le32(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  const auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  std::uint32_t v = 0;
  // Starts at the last byte, the most significant one; the length check above guarantees that four
  // exist.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*bytes)[i]);
  return v;
}

std::optional<std::uint32_t> parse_hex32(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : hex) {
    const int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
    // Checked after each digit, so v stays below 36 bits and cannot overflow however long the
    // input is. Leading zeros are accepted.
    if (v > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The state lives in the members, so a packet may arrive split over several calls at any point.
void PacketReader::feed(std::string_view bytes, std::vector<Event>& out) {
  for (char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          overflow_ = false;
        } else if (c == '+') {
          out.push_back({Event::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Event::Kind::Nack, {}});
        } else if (c == '\x03') {
          out.push_back({Event::Kind::Interrupt, {}});
        }
        break;
      case State::Payload:
        if (c == '#') {
          state_ = State::Check1;
        } else if (c == '$') {
          // A packet cut short by a fresh one: the first is lost, gdb resends it on our nack.
          out.push_back({Event::Kind::BadPacket, {}});
          payload_.clear();
          overflow_ = false;
        } else if (payload_.size() < kMaxPayload) {
          payload_.push_back(c);
        } else {
          // Excess bytes are dropped, but reading goes on to the checksum so that the stream stays
          // in step; the frame then ends as a BadPacket.
          overflow_ = true;
        }
        break;
      case State::Check1:
        // A bad digit is only stored as -1 here and judged after the second one, so both are
        // consumed.
        check_ = hex_value(c);
        state_ = State::Check2;
        break;
      case State::Check2: {
        const int lo = hex_value(c);
        state_ = State::Idle;
        if (check_ < 0 || lo < 0 || overflow_ || checksum(payload_) != check_ * 16 + lo) {
          out.push_back({Event::Kind::BadPacket, {}});
        } else {
          out.push_back({Event::Kind::Packet, std::move(payload_)});
        }
        // Puts the string back into a known empty state after the move.
        payload_.clear();
        break;
      }
    }
  }
}

}  // namespace sim::gdb
