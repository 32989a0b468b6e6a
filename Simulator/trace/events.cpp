// Event log writer (JSON Lines).
#include "trace/events.h"

#include <cstdio>

#include "soc/text.h"
namespace sim::trace {
namespace {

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
