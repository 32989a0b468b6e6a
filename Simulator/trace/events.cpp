// Event log writer (JSON Lines).
#include "trace/events.h"

#include <variant>

#include "soc/text.h"

namespace sim::trace {
namespace {

// Turns board events into JSON Lines text and writes them to a buffered file, folding runs of
// identical accesses into one line. Each event gets its time first, then a visitor appends the
// fields for its type. An access that matches the previous one is held back; the next different
// access, another kind of event, closing or destruction writes the held ones out as one line. Held
// repeats reach the file only through one of those steps.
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
    // Only a folded run of two or more carries these; t_ns is then its first access and last_ns
    // its latest.
    if (e.count > 1) {
      number("count", static_cast<long long>(e.count));
      number("last_ns", static_cast<long long>(to_ns(e.last)));
    }
  }
  void operator()(const CoreStopEvent& e) {
    type("stop");
    text("reason", e.reason);
    word("pc", e.pc);
    if (!e.instruction.empty()) text("instruction", e.instruction);
    if (!e.detail.empty()) text("detail", e.detail);
  }
  void operator()(const ContentionEvent& e) {
    type("contention");
    text("pin", e.pin);
    if (!e.signal.empty()) text("name", e.signal);
    number("driven", e.driven_high ? 1 : 0);
    text("holder", e.holder);
    number("value", e.level_high ? 1 : 0);
    if (e.duration) number("duration_ns", static_cast<long long>(to_ns(*e.duration)));
  }
  void operator()(const ChipResetEvent& e) {
    type("reset");
    text("cause", e.cause);
  }

 private:
  // The leading comma is valid because append_event() writes t_ns before any field. The key is not
  // escaped, so it must be a plain literal.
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
    out_ += '"';
    out_ += hex(v);
    out_ += '"';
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

std::string event_json(const BoardEvent& e) {
  std::string s;
  append_event(s, e);
  return s;
}

EventLog::~EventLog() {
  try {
    // Held repeats go into the buffer here, before out_ is destroyed and writes it out.
    put_repeats();
  } catch (...) {
    // Destructors cannot report; callers that care call close() themselves.
  }
}

void EventLog::write(const BoardEvent& e) {
  if (const auto* a = std::get_if<AccessEvent>(&e)) {
    if (last_access_ && last_access_->same_as(*a)) {
      // The first match fixes the start time; later ones only move last. Equal accesses at 100,
      // 200, 300 and 400 ns give one line for 100 at once, and later one with t_ns 200, count 3
      // and last_ns 400.
      if (held_++ == 0) repeats_ = *a;
      repeats_.last = a->time;
      return;
    }
    put_repeats();
    last_access_ = *a;
  } else {
    // last_access_ stays set across other events, so the same access after an LED change is held
    // again, not written at once.
    put_repeats();
  }
  put(e);
}

void EventLog::close() {
  put_repeats();
  out_.close();
}

void EventLog::put(const BoardEvent& e) {
  line_.clear();
  append_event(line_, e);
  line_ += '\n';
  out_.write(line_);
}

void EventLog::put_repeats() {
  if (held_ == 0) return;
  repeats_.count = held_;  // one is written as it came
  // Cleared before put(), so a throw there cannot make the destructor write the same repeats
  // again.
  held_ = 0;
  put(repeats_);
}

}  // namespace sim::trace
