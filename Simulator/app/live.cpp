// Live terminal view.
#include "app/live.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <sstream>
#include <variant>

#include "app/options.h"

namespace sim {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kLitGate = "\x1b[1;30;42m";  // bold black on green
constexpr const char* kDarkGate = "\x1b[2m";       // dim
constexpr const char* kLitLed = "\x1b[1;33m";      // bold yellow
constexpr const char* kEndLine = "\x1b[K\n";       // clear the rest of the line

// The gates by name, kLiveGatesPerRow to a row, the high ones highlighted.
void gate_rows(std::string& f, const std::vector<std::string>& names, std::uint64_t gates) {
  for (std::size_t row = 0; row < names.size(); row += kLiveGatesPerRow) {
    f += row == 0 ? " Gates" : "      ";
    for (std::size_t n = row; n < row + kLiveGatesPerRow && n < names.size(); ++n) {
      f += ' ';
      f += (gates >> n) & 1 ? kLitGate : kDarkGate;
      std::string name = names[n].substr(0, 8);
      f += name;
      f += kReset;
      f.append(8 - name.size(), ' ');
    }
    f += kEndLine;
  }
}

// A mark's text and the columns it takes on a terminal.
struct Mark {
  const char* text;
  std::size_t columns;
};

// Names, each followed by its mark, on one line of at most `width` columns (those that do not
// fit are left out).
void marks_row(std::string& f, const std::vector<std::string>& names, const std::vector<bool>& on,
               Mark lit, Mark dark, std::size_t width) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool is_on = i < on.size() && on[i];
    const Mark& m = is_on ? lit : dark;
    const std::string name = names[i].substr(0, 16);
    used += 3 + name.size() + m.columns;
    if (used > width) break;
    f += "  " + name + ' ';
    f += is_on ? kLitLed : "";
    f += m.text;
    f += kReset;
  }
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

static std::string render_lines(const LiveSnapshot& s);

std::string cut_to_width(const std::string& line, std::size_t width) {
  std::string out;
  std::size_t cols = 0;
  bool cut = false;
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {  // an escape sequence takes no column: kept whole
      std::size_t j = i + 1;
      if (j < line.size() && line[j] == '[') {
        ++j;
        while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7E)) ++j;
      }
      out.append(line, i, j + 1 - i);
      i = j + 1;
      continue;
    }
    std::size_t n = 1;  // a UTF-8 sequence is one column
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    if (cols < width) {
      out.append(line, i, n);
      ++cols;
    } else {
      cut = true;
    }
    i += n;
  }
  if (cut) out += kReset;
  return out;
}

std::string render_live(const LiveSnapshot& s) {
  std::string lines = render_lines(s);
  std::string f;
  std::istringstream in(lines);
  for (std::string l; std::getline(in, l);) {
    const bool clear = l.ends_with("\x1b[K");
    if (clear) l.resize(l.size() - 3);
    f += cut_to_width(l, s.width);
    f += kEndLine;
  }
  return f;
}

LiveKey interpret_key(std::uint8_t key, bool typing, std::size_t switches) {
  LiveKey k;
  if (key == '\t') {
    k.kind = typing ? LiveKey::Kind::TypingOff : LiveKey::Kind::TypingOn;
  } else if (typing) {
    k.kind = LiveKey::Kind::Typed;
    k.byte = key == '\n' ? '\r' : key;
  } else if (key >= '1' && key <= '9' && static_cast<std::size_t>(key - '1') < switches) {
    k.kind = LiveKey::Kind::ToggleSwitch;
    k.index = static_cast<std::size_t>(key - '1');
  }
  return k;
}

static_assert(sizeof(termios) <= 64);

LiveKeys::LiveKeys() {
  termios t{};
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
  std::memcpy(saved_, &t, sizeof t);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

LiveKeys::~LiveKeys() {
  if (!active_) return;
  termios t{};
  std::memcpy(&t, saved_, sizeof t);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

std::vector<std::uint8_t> LiveKeys::keys() {
  std::vector<std::uint8_t> got;
  if (!active_) return got;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
    std::uint8_t buf[64];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

std::size_t terminal_width(int fd) {
  winsize w{};
  if (::ioctl(fd, TIOCGWINSZ, &w) != 0 || w.ws_col == 0) return 80;
  return w.ws_col;
}

static std::string render_lines(const LiveSnapshot& s) {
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
  if (s.core_hz) {
    std::snprintf(buf, sizeof buf, "  core %.6g MHz", static_cast<double>(s.core_hz) / 1e6);
    f += buf;
  }
  f += kEndLine;
  gate_rows(f, s.layout.gates, s.gates);
  f += " LEDs ";
  marks_row(f, s.layout.leds, s.leds, {"\u25CF", 1}, {"\u25CB", 1}, 74);  // filled / empty
  f += kEndLine;
  f += " Inputs";
  marks_row(f, s.layout.switches, s.closed, {"closed", 6}, {"open", 4}, 52);
  std::snprintf(buf, sizeof buf, "   serial %u Bd", s.layout.baud);
  f += buf;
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
  if (s.keys)
    f += s.typing ? "   typing to the serial line; Tab: keys 1-9 hold the switches again"
                  : "   1-9: hold/release a switch; Tab: type to the serial line";
  f += kEndLine;
  return f;
}

LiveLayout live_layout(const BoardSpec& board) {
  LiveLayout l;
  for (const auto& g : board.gates) l.gates.push_back(g.name);
  for (const auto& led : board.leds) l.leds.push_back(led.name);
  for (const auto& sw : board.switches) l.switches.push_back(sw.label);
  l.baud = board.serial.baud;
  if (l.gates.size() > 64) l.gates.resize(64);
  return l;
}

int live_lines(const LiveLayout& layout) {
  const std::size_t rows = (layout.gates.size() + kLiveGatesPerRow - 1) / kLiveGatesPerRow;
  return static_cast<int>(rows) + 7;  // title, LEDs, inputs, TX, RX, program, state
}

LiveBoard::LiveBoard(const BoardSpec& board)
    : layout_(live_layout(board)), leds_(layout_.leds.size()), closed_(layout_.switches.size()) {}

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

void LiveBoard::apply(const BoardEvent& e) {
  std::visit(Overloaded{
                 [&](const GateEvent& g) {
                   if (g.gate < 1 || g.gate > 64) return;
                   const std::uint64_t bit = std::uint64_t{1} << (g.gate - 1);
                   gates_ = g.high ? gates_ | bit : gates_ & ~bit;
                 },
                 [&](const LedEvent& l) {
                   if (l.led >= 0 && l.led < int(leds_.size())) leds_[std::size_t(l.led)] = l.lit;
                 },
                 [&](const SwitchEvent& sw) {
                   for (std::size_t i = 0; i < layout_.switches.size(); ++i)
                     if (layout_.switches[i] == sw.name) closed_[i] = sw.closed;
                 },
                 [&](const UartOutEvent& u) {
                   keep(out_, u.byte);
                   ++bytes_out_;
                 },
                 [&](const UartInEvent& u) {
                   keep(in_, u.byte);
                   ++bytes_in_;
                 },
                 [](const AccessEvent&) {},
                 [](const UsartRxEvent&) {},
                 [&](const CoreStopEvent& c) { stop_ = c.reason; },
                 [](const ContentionEvent&) {},
                 [](const ChipResetEvent&) {},
             },
             e);
}

void LiveBoard::fill(LiveSnapshot& s) const {
  s.layout = layout_;
  s.gates = gates_;
  s.leds = leds_;
  s.closed = closed_;
  s.out.assign(out_.begin(), out_.end());
  s.in.assign(in_.begin(), in_.end());
  s.bytes_out = bytes_out_;
  s.bytes_in = bytes_in_;
  s.log = partial_.empty() ? log_ : partial_;  // a line still being written shows as it grows
}

void LiveScreen::draw(const LiveSnapshot& s) {
  std::string frame;
  if (drawn_) {
    frame = "\x1b[" + std::to_string(lines_) + "F";  // back to the first line of the last frame
  } else {
    frame = "\x1b[?25l";  // hide the cursor
  }
  frame += render_live(s);
  lines_ = live_lines(s.layout);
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
