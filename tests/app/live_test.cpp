// Live view frames: fixed height for in-place redraw, the right gates, LEDs and bytes shown.
#include "app/live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>

namespace sim {
namespace {

int lines(const std::string& f) {
  return static_cast<int>(std::count(f.begin(), f.end(), '\n'));
}

// The gate names drawn highlighted.
std::vector<std::string> lit_gates(const std::string& f) {
  std::vector<std::string> lit;
  const std::regex re("\x1b\\[1;30;42m([^\x1b]+)");
  for (auto it = std::sregex_iterator(f.begin(), f.end(), re); it != std::sregex_iterator(); ++it)
    lit.push_back((*it)[1]);
  return lit;
}

TEST(Cli, LiveFrameShowsGatesLedsAndRecentBytes) {
  LiveSnapshot s;
  s.sim_time = 2 * sim::kTicksPerSecond + 5 * sim::kTicksPerMs;
  s.speed = 1.0;
  s.gates = (1u << 4) | (1u << 31);  // Gate05 and Gate32: the crossing case
  s.leds = {true, false, true, false};
  for (int i = 0; i < 20; ++i) s.out.push_back(static_cast<std::uint8_t>(0x2A + i));
  s.in = {0x41, 0xFF, 0x7E, 0x20, 0x1F};
  s.bytes_out = 20;
  s.bytes_in = 2;
  const std::string f = render_live(s);

  EXPECT_EQ(lines(f), live_lines(s.layout));
  EXPECT_EQ(lit_gates(f), (std::vector<std::string>{"Gate05", "Gate32"}));
  EXPECT_NE(f.find("2.005000 s"), std::string::npos);
  EXPECT_NE(f.find("1.00x real time (paced)"), std::string::npos);
  s.possible = 6.04;
  EXPECT_NE(render_live(s).find("1.00x real time (paced; 6.0x possible)"), std::string::npos);
  EXPECT_NE(f.find("LED_Ar \x1b[1;33m\u25CF"), std::string::npos);
  EXPECT_NE(f.find("LED_Noise \u25CB"), std::string::npos);
  EXPECT_NE(f.find("LED_RTxD \x1b[1;33m\u25CF"), std::string::npos);
  EXPECT_NE(f.find("LED_Cd \u25CB"), std::string::npos);
  // Only the last 12 bytes, in hex and as text.
  EXPECT_NE(f.find(" TX \u2192  32 33 34 35 36 37 38 39 3A 3B 3C 3D  23456789:;<=  20 out"),
            std::string::npos)
      << f;
  // Printable ASCII as itself (space and ~ the edges), the rest as dots; the column padded.
  EXPECT_NE(f.find(" RX \u2190  41 FF 7E 20 1F" + std::string(21, ' ') + "  A.~ ." +
                   std::string(7, ' ') + "  2 in"),
            std::string::npos)
      << f;
}

// Columns a terminal uses for a line: escapes take none, a UTF-8 character one.
std::size_t columns(const std::string& line) {
  const std::string plain = std::regex_replace(line, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
  return static_cast<std::size_t>(
      std::count_if(plain.begin(), plain.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(Cli, LiveFrameKeepsItsShapeWhateverItShows) {
  LiveSnapshot empty;
  LiveSnapshot busy;  // everything at its widest
  busy.sim_time = 999'999 * sim::kTicksPerSecond;
  busy.speed = 12345.678;
  busy.possible = 99999.9;
  busy.gates = ~0u;  // the output board's 32
  busy.state = "stopped: " + std::string(200, 'x');
  busy.out.assign(100, 0xAA);
  busy.in.assign(100, 0x55);
  // More than the line carries in the clock's 74 days (1 667 bytes a second).
  busy.bytes_out = busy.bytes_in = 99'999'999'999ull;
  busy.log = std::string(200, 'y') + "\n\x1b[2J";  // a program's line: long, with controls
  for (const LiveSnapshot* s : {&empty, &busy}) {
    const std::string f = render_live(*s);
    EXPECT_EQ(lines(f), live_lines(s->layout));  // the redraw moves up exactly this many lines
    std::istringstream in(f);
    for (std::string l; std::getline(in, l);) EXPECT_LE(columns(l), 80u) << l;
  }
  EXPECT_TRUE(lit_gates(render_live(empty)).empty());
  EXPECT_EQ(lit_gates(render_live(busy)).size(), 32u);
}

// The view's board follows the events: gates up and down, each LED's last shown state, the
// most recent bytes with their totals, the stop reason.
TEST(Cli, LiveBoardFollowsTheEvents) {
  using namespace sim;
  LiveBoard board;
  const BoardEvent events[] = {
      GateEvent{1, "Gate01", 1, true},     GateEvent{2, "Gate32", 32, true},
      GateEvent{3, "Gate01", 1, false},    LedEvent{4, "LED_Noise", 1, true},
      LedEvent{5, "LED_Cd", 3, true},      LedEvent{6, "LED_Noise", 1, false},
      UartInEvent{7, 0x41, RxMark::Break}, AccessEvent{8, "TIM6", AccessEvent::Op::Read, 0, "x"},
  };
  for (const BoardEvent& e : events) board.apply(e);
  for (int i = 0; i < 20; ++i) board.apply(UartOutEvent{Time(10 + i), std::uint8_t(i), false});
  EXPECT_TRUE(board.stop_reason().empty());
  board.apply(CoreStopEvent{40, "lockup", 0, "", ""});
  EXPECT_EQ(board.stop_reason(), "lockup");

  LiveSnapshot s;
  board.fill(s);
  EXPECT_EQ(s.gates, 1u << 31);
  EXPECT_EQ(s.leds, (std::vector<bool>{false, false, false, true}));
  ASSERT_EQ(s.out.size(), kLiveBytes);
  EXPECT_EQ(s.out.front(), 20 - kLiveBytes);
  EXPECT_EQ(s.out.back(), 19);
  EXPECT_EQ(s.bytes_out, 20u);
  EXPECT_EQ(s.in, std::vector<std::uint8_t>{0x41});
  EXPECT_EQ(s.bytes_in, 1u);
}

// The program's semihosting text: the last line, or the one being written as it grows.
TEST(Cli, LiveViewShowsTheProgramsLastLine) {
  LiveBoard board;
  LiveSnapshot s;
  board.fill(s);
  EXPECT_EQ(s.log, "");
  board.program_output("hello\nwor");
  board.fill(s);
  EXPECT_EQ(s.log, "wor");
  board.program_output("ld\n");
  board.fill(s);
  EXPECT_EQ(s.log, "world");
  EXPECT_NE(render_live(s).find(" program  world"), std::string::npos);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Another board, drawn as it is: its gates past 32 under their names, its LEDs and switches,
// its serial rate, one more line per row of gates.
TEST(Cli, LiveViewDrawsTheBoardItRuns) {
  BoardSpec b;
  b.name = "wide";
  for (int g = 1; g <= 40; ++g) b.gates.push_back({"Out" + std::to_string(g), {}});
  b.leds = {{"Run", 0, 1}};
  b.switches = {{"Button", {}}, {"Door", {}}};
  b.serial.baud = 9600;
  LiveBoard board(b);
  board.apply(GateEvent{1, "Out40", 40, true});
  board.apply(LedEvent{2, "Run", 0, true});
  board.apply(SwitchEvent{3, "Door", "PC14", true});
  LiveSnapshot s;
  board.fill(s);
  const std::string f = render_live(s);
  EXPECT_EQ(lines(f), live_lines(s.layout));
  EXPECT_EQ(live_lines(s.layout), live_lines(LiveSnapshot{}.layout) + 1) << "5 rows of 8 gates";
  EXPECT_EQ(lit_gates(f), (std::vector<std::string>{"Out40"}));
  EXPECT_NE(f.find("\x1b[2mOut1\x1b[0m "), std::string::npos) << f;
  EXPECT_EQ(f.find("Gate0"), std::string::npos) << f;
  EXPECT_NE(f.find("Run \x1b[1;33m\u25CF"), std::string::npos) << f;
  EXPECT_NE(f.find("Button open"), std::string::npos) << f;
  EXPECT_NE(f.find("Door \x1b[1;33mclosed"), std::string::npos) << f;
  EXPECT_NE(f.find("serial 9600 Bd"), std::string::npos) << f;
  std::istringstream in(f);
  for (std::string l; std::getline(in, l);) EXPECT_LE(columns(l), 80u) << l;
}

// A narrow terminal gets every line cut, not wrapped: the frame keeps its height.
TEST(Cli, LiveFrameIsCutToTheTerminalWidth) {
  LiveSnapshot s;
  s.core_hz = 48'000'000;
  s.keys = true;
  s.log = std::string(100, 'x');
  for (const std::size_t width : {std::size_t{20}, std::size_t{40}, std::size_t{200}}) {
    s.width = width;
    const std::string f = render_live(s);
    EXPECT_EQ(lines(f), live_lines(s.layout));
    std::istringstream in(f);
    for (std::string l; std::getline(in, l);) EXPECT_LE(columns(l), width) << l;
  }
  s.width = 200;
  const std::string wide = render_live(s);
  EXPECT_NE(wide.find("core 48 MHz"), std::string::npos) << wide;
  EXPECT_NE(wide.find("1-9: hold/release a switch"), std::string::npos) << wide;
  EXPECT_EQ(cut_to_width("\x1b[1mab\u25CFcd", 3), "\x1b[1mab\u25CF\x1b[0m");
}

TEST(Cli, LiveKeysHoldSwitchesAndTypeToTheSerialLine) {
  using K = LiveKey::Kind;
  const struct {
    std::uint8_t key;
    bool typing;
    K kind;
    std::size_t index;
    std::uint8_t byte;
  } cases[] = {
      {'1', false, K::ToggleSwitch, 0, 0}, {'2', false, K::ToggleSwitch, 1, 0},
      {'3', false, K::None, 0, 0},  // two switches only
      {'a', false, K::None, 0, 0},         {'\t', false, K::TypingOn, 0, 0},
      {'1', true, K::Typed, 0, '1'},       {'\n', true, K::Typed, 0, '\r'},
      {'\t', true, K::TypingOff, 0, 0},
  };
  for (const auto& c : cases) {
    const LiveKey k = interpret_key(c.key, c.typing, 2);
    EXPECT_EQ(k.kind, c.kind) << int(c.key) << " typing " << c.typing;
    if (c.kind == K::ToggleSwitch) {
      EXPECT_EQ(k.index, c.index);
    }
    if (c.kind == K::Typed) {
      EXPECT_EQ(k.byte, c.byte);
    }
  }
}

}  // namespace
}  // namespace sim
