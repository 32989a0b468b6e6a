// Live terminal view.
#include "app/live.h"

#include <cinttypes>
#include <variant>

#include "app/options.h"

namespace sim {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kLitGate = "\x1b[1;30;42m";  // bold black on green
constexpr const char* kDarkGate = "\x1b[2m";       // dim
constexpr const char* kLitLed = "\x1b[1;33m";      // bold yellow
constexpr const char* kEndLine = "\x1b[K\n";       // clear the rest of the line

// Gate numbers, the high ones highlighted, with a row of cells beneath them.
void gate_rows(std::string& f, std::uint32_t gates, int first) {
  f += first == 1 ? " Gates " : "       ";
  for (int n = first; n < first + 16; ++n) {
    char label[4];
    std::snprintf(label, sizeof label, "%02d", n);
    f += ' ';
    f += (gates >> (n - 1)) & 1 ? kLitGate : kDarkGate;
    f += label;
    f += kReset;
  }
  f += kEndLine;
  f += "       ";
  for (int n = first; n < first + 16; ++n)
    f += (gates >> (n - 1)) & 1 ? " \x1b[1;32m\u2588\u2588\x1b[0m" : " \x1b[2m__\x1b[0m";
  f += kEndLine;
}

void byte_row(std::string& f, const char* title, const std::vector<std::uint8_t>& bytes,
              std::uint64_t total, const char* what) {
  f += title;
  const std::size_t skip = bytes.size() > kLiveBytes ? bytes.size() - kLiveBytes : 0;
  char buf[32];
  for (std::size_t i = skip; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, " %02X", bytes[i]);
    f += buf;
  }
  for (std::size_t i = bytes.size() - skip; i < kLiveBytes; ++i) f += "   ";
  // The same bytes as text: printable ASCII as itself, anything else as a dot.
  f += "  ";
  for (std::size_t i = skip; i < bytes.size(); ++i)
    f += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
  f.append(kLiveBytes - (bytes.size() - skip), ' ');
  std::snprintf(buf, sizeof buf, "  %" PRIu64 " %s", total, what);
  f += buf;
  f += kEndLine;
}

}  // namespace

std::string render_live(const LiveSnapshot& s) {
  std::string f;
  char buf[128];
  char pace[48] = "";
  if (s.paced && s.possible > 0) {
    std::snprintf(pace, sizeof pace, " (paced; %.1fx possible)", s.possible);
  } else if (s.paced) {
    std::snprintf(pace, sizeof pace, " (paced)");
  }
  std::snprintf(buf, sizeof buf, " boardsim  %s  %.2fx real time%s",
                format_seconds(s.sim_time).c_str(), s.speed, pace);
  f += buf;
  f += kEndLine;
  gate_rows(f, s.gates, 1);
  gate_rows(f, s.gates, 17);
  f += " LEDs ";
  static constexpr const char* kNames[4] = {"Ar", "Noise", "RTxD", "Cd"};
  for (int i = 0; i < 4; ++i) {
    f += "  ";
    f += kNames[i];
    f += ' ';
    f += s.leds[i] ? kLitLed : "";
    f += s.leds[i] ? "\u25CF" : "\u25CB";  // filled / empty circle
    f += kReset;
  }
  f += kEndLine;
  byte_row(f, " TX \u2192 ", s.out, s.bytes_out, "out");
  byte_row(f, " RX \u2190 ", s.in, s.bytes_in, "in");
  if (!s.log.empty()) {
    f += " program  ";
    for (char c : s.log.substr(0, 68)) f += (c >= ' ' && c < 0x7F) ? c : '.';
  }
  f += kEndLine;
  // Kept within 80 columns: a wrapped line would throw the in-place redraw off.
  f += ' ';
  f += s.state.substr(0, 50);
  if (s.state == "running") f += "   Ctrl-C stops the run";
  f += kEndLine;
  return f;
}

void LiveBoard::program_output(std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      log_ = std::move(partial_);
      partial_.clear();
    } else if (partial_.size() < 256) {
      partial_ += c;
    }
  }
}

void LiveBoard::keep(std::deque<std::uint8_t>& bytes, std::uint8_t b) {
  bytes.push_back(b);
  if (bytes.size() > kLiveBytes) bytes.pop_front();
}

void LiveBoard::apply(const sim::BoardEvent& e) {
  std::visit(sim::Overloaded{
                 [&](const sim::GateEvent& g) {
                   if (g.gate < 1 || g.gate > 32) return;
                   const std::uint32_t bit = 1u << (g.gate - 1);
                   gates_ = g.high ? gates_ | bit : gates_ & ~bit;
                 },
                 [&](const sim::LedEvent& l) {
                   if (l.led >= 0 && l.led < int(leds_.size())) leds_[std::size_t(l.led)] = l.lit;
                 },
                 [&](const sim::UartOutEvent& u) {
                   keep(out_, u.byte);
                   ++bytes_out_;
                 },
                 [&](const sim::UartInEvent& u) {
                   keep(in_, u.byte);
                   ++bytes_in_;
                 },
                 [](const sim::AccessEvent&) {},
                 [](const sim::UsartRxEvent&) {},
                 [](const sim::SwitchEvent&) {},
                 [&](const sim::CoreStopEvent& c) { stop_ = c.reason; },
                 [](const sim::ContentionEvent&) {},
                 [](const sim::ChipResetEvent&) {},
             },
             e);
}

void LiveBoard::fill(LiveSnapshot& s) const {
  s.gates = gates_;
  s.leds = leds_;
  s.out.assign(out_.begin(), out_.end());
  s.in.assign(in_.begin(), in_.end());
  s.bytes_out = bytes_out_;
  s.bytes_in = bytes_in_;
  s.log = partial_.empty() ? log_ : partial_;  // a line still being written shows as it grows
}

void LiveScreen::draw(const LiveSnapshot& s) {
  std::string frame;
  if (drawn_) {
    frame = "\x1b[" + std::to_string(kLiveLines) + "F";  // back to the first line of the last frame
  } else {
    frame = "\x1b[?25l";  // hide the cursor
  }
  frame += render_live(s);
  std::fwrite(frame.data(), 1, frame.size(), out_);
  std::fflush(out_);
  drawn_ = true;
}

void LiveScreen::restore() {
  if (!drawn_) return;
  std::fputs("\x1b[?25h", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace sim
