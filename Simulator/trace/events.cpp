// Event log writer (JSON Lines).
#include "trace/events.h"

#include <cstdio>

namespace sim::trace {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void append_hex32(std::string& out, std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\"0x%08X\"", static_cast<unsigned>(v));
  out += buf;
}

const char* type_name(BoardEvent::Kind k) {
  switch (k) {
    case BoardEvent::Kind::Gate:
      return "gate";
    case BoardEvent::Kind::UartOut:
      return "uart_out";
    case BoardEvent::Kind::UartIn:
      return "uart_in";
    case BoardEvent::Kind::Led:
      return "led";
    case BoardEvent::Kind::Access:
      return "access";
    case BoardEvent::Kind::Stop:
      return "stop";
  }
  return "unknown";
}

void append_event(std::string& out, const BoardEvent& e) {
  out += "{\"t_ns\":";
  out += std::to_string(to_ns(e.time));
  out += ",\"type\":\"";
  out += type_name(e.kind);
  out += '"';
  const auto key = [&](const char* k) {
    out += ",\"";
    out += k;
    out += "\":";
  };
  const auto text = [&](const char* k, std::string_view v) {
    key(k);
    append_json_string(out, v);
  };
  const auto number = [&](const char* k, long long v) {
    key(k);
    out += std::to_string(v);
  };
  const auto word = [&](const char* k, std::uint32_t v) {
    key(k);
    append_hex32(out, v);
  };
  using K = BoardEvent::Kind;
  switch (e.kind) {
    case K::Gate:
      text("name", e.name);
      number("value", e.value);
      break;
    case K::Led:
      text("name", e.name);
      number("lit", e.value);
      break;
    case K::UartOut:
    case K::UartIn:
      number("byte", e.value);
      if (!e.detail.empty()) text(e.kind == K::UartIn ? "mark" : "error", e.detail);
      if (e.requested) number("requested_ns", static_cast<long long>(to_ns(*e.requested)));
      break;
    case K::Access:
      text("name", e.name);
      if (e.name != "core")
        text("op", e.value ? "write" : "read");  // the core's own faults are neither
      word("address", e.address);
      text("detail", e.detail);
      break;
    case K::Stop:
      text("reason", e.name);
      word("pc", e.address);
      if (!e.detail.empty()) text("detail", e.detail);
      break;
  }
  out += '}';
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const std::size_t n = utf8_length(s, i)) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string event_json(const BoardEvent& e) {
  std::string s;
  append_event(s, e);
  return s;
}

void EventLog::write(const BoardEvent& e) {
  line_.clear();
  append_event(line_, e);
  line_ += '\n';
  out_.write(line_);
}

}  // namespace sim::trace
