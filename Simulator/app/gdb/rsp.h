// The GDB remote serial protocol's wire format: packet framing, checksums, escapes, hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

// Largest payload the reader accepts; the server announces less (kPacketSize).
inline constexpr std::size_t kMaxPayload = 64 * 1024;
// PacketSize in qSupported: the most bytes gdb may send in one packet.
inline constexpr std::size_t kPacketSize = 0x4000;

// Modulo-256 sum of the bytes between '$' and '#'.
std::uint8_t checksum(std::string_view data);

// "$payload#cs" with '$', '#', '}' and '*' escaped and runs of one character run-length
// encoded, as gdb reads replies.
std::string encode_packet(std::string_view payload);
// The inverse for a frame's payload: expands runs and then escapes. nullopt when malformed.
std::optional<std::string> decode_reply(std::string_view payload);

// Undoes binary escapes ('}' then the byte XOR 0x20), as in X and vFlashWrite. nullopt when
// the data ends inside an escape.
std::optional<std::string> unescape_binary(std::string_view data);

std::string to_hex(std::string_view bytes);
// nullopt when `hex` has odd length or a non-hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A 32-bit value as 8 hex digits in the target's (little-endian) byte order, and back.
std::string hex_le32(std::uint32_t value);
std::optional<std::uint32_t> parse_le32(std::string_view hex);
// A plain hex number as in "m8000000,40"; nullopt when empty, malformed or above 32 bits.
std::optional<std::uint32_t> parse_hex32(std::string_view hex);

// Splits the byte stream from gdb into packets, acks and Ctrl-C. Feed it what arrives.
class PacketReader {
 public:
  struct Event {
    enum class Kind {
      Packet,     // `payload` is the raw payload (escapes left in); checksum verified
      BadPacket,  // checksum mismatch, bad checksum digits or an oversized payload
      Ack,        // '+'
      Nack,       // '-'
      Interrupt,  // 0x03 outside a packet
    };
    Kind kind;
    std::string payload;
  };

  // Appends the events completed by `bytes`; bytes outside any packet are ignored.
  void feed(std::string_view bytes, std::vector<Event>& out);
  // True between a '$' and its checksum: an end of stream here truncates a packet.
  bool mid_packet() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Payload, Check1, Check2 };
  State state_ = State::Idle;
  std::string payload_;
  bool overflow_ = false;
  int check_ = 0;
};

}  // namespace sim::gdb
