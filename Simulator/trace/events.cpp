// Event log writer (JSON Lines).
#include "trace/events.h"

#include <cstdio>
#include <variant>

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

const char* mark_name(RxMark m) {
  switch (m) {
    case RxMark::None:
      return "";
    case RxMark::Framing:
      return "framing";
    case RxMark::Noise:
      return "noise";
    case RxMark::Break:
      return "break";
  }
  return "";
}

// Appends the fields of one event after its time, in a fixed order per type.
class Fields {
 public:
  explicit Fields(std::string& out) : out_(out) {}

  void operator()(const GateEvent& e) {
    type("gate");
    text("name", e.name);
    number("value", e.high ? 1 : 0);
  }
  void operator()(const LedEvent& e) {
    type("led");
    text("name", e.name);
    number("lit", e.lit ? 1 : 0);
  }
  void operator()(const UartOutEvent& e) {
    type("uart_out");
    number("byte", e.byte);
    if (e.framing_error) text("error", "framing");
    number("start_ns", static_cast<long long>(to_ns(e.start)));
  }
  void operator()(const UsartRxEvent& e) {
    type("usart_rx");
    number("byte", e.byte);
    if (e.overrun) {
      text("lost", "overrun");
    } else {
      text("into", "rdr");
    }
    if (e.framing_error) text("error", "framing");
    if (e.parity_error) number("parity_error", 1);
    if (e.noise) number("noise", 1);
  }
  void operator()(const SwitchEvent& e) {
    type("switch");
    text("name", e.name);
    text("pin", e.pin);
    number("closed", e.closed ? 1 : 0);
  }
  void operator()(const UartInEvent& e) {
    type("uart_in");
    number("byte", e.byte);
    if (e.mark != RxMark::None) text("mark", mark_name(e.mark));
    if (e.requested) number("requested_ns", static_cast<long long>(to_ns(*e.requested)));
  }
  void operator()(const AccessEvent& e) {
    using Op = AccessEvent::Op;
    type("access");
    text("name", e.device);
    if (e.op != Op::Fault) text("op", e.op == Op::Write ? "write" : "read");
    word("address", e.address);
    text("detail", e.detail);
  }
  void operator()(const CoreStopEvent& e) {
    type("stop");
    text("reason", e.reason);
    word("pc", e.pc);
    if (!e.instruction.empty()) text("instruction", e.instruction);
    if (!e.detail.empty()) text("detail", e.detail);
  }

 private:
  void key(const char* k) {
    out_ += ",\"";
    out_ += k;
    out_ += "\":";
  }
  void type(const char* t) {
    key("type");
    out_ += '"';
    out_ += t;
    out_ += '"';
  }
  void text(const char* k, std::string_view v) {
    key(k);
    append_json_string(out_, v);
  }
  void number(const char* k, long long v) {
    key(k);
    out_ += std::to_string(v);
  }
  void word(const char* k, std::uint32_t v) {
    key(k);
    append_hex32(out_, v);
  }

  std::string& out_;
};

void append_event(std::string& out, const BoardEvent& e) {
  out += "{\"t_ns\":";
  out += std::to_string(to_ns(time_of(e)));
  std::visit(Fields{out}, e);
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
