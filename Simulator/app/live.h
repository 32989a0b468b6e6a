// The live terminal view: gates, LEDs as seen, recent serial bytes, time and speed, redrawn in
// place.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_spec.h"
#include "board/events.h"
#include "board/output_board.h"
#include "soc/time.h"

namespace sim {

// What of a board the view draws: its gates (at most 64) and LEDs by name, its switches, its
// serial rate.
struct LiveLayout {
  std::vector<std::string> gates, leds, switches;
  std::uint32_t baud = 0;
};
LiveLayout live_layout(const BoardSpec& board);

// Everything one frame shows; the run loop fills it from a LiveBoard and its clocks.
struct LiveSnapshot {
  LiveLayout layout = live_layout(output_board());
  Time sim_time = 0;
  double speed = 0;  // simulated seconds per wall second
  bool paced = true;
  double possible = 0;       // when paced: the speed the simulator would reach unpaced (0: unknown)
  std::uint64_t gates = 0;   // bit n-1 = gate n high
  std::vector<bool> leds;    // by scan slot, as a person sees them
  std::vector<bool> closed;  // by switch: closed to ground
  std::vector<std::uint8_t> out, in;  // most recent bytes, oldest first
  std::uint64_t bytes_out = 0, bytes_in = 0;
  std::string state = "running";
  std::string log;            // the program's last line of semihosting output
  std::uint64_t core_hz = 0;  // the core clock now (0: not shown)
  std::size_t width = 80;     // the terminal's columns: every line is cut to them
  bool keys = false;          // the view takes keys: their line shows
  bool typing = false;        // keys go to the serial line
};

inline constexpr std::size_t kLiveBytes = 12;  // bytes shown per direction, in hex and as text
inline constexpr std::size_t kLiveGatesPerRow = 8;

// The lines of every frame of a board with this layout.
int live_lines(const LiveLayout& layout);
// One frame: live_lines(s.layout) lines, each cleared to its end, with ANSI colours, within
// s.width columns (a wrapped line would throw the in-place redraw off).
std::string render_live(const LiveSnapshot& s);
// `line` (ANSI escapes and UTF-8 allowed) cut to `width` columns on a terminal.
std::string cut_to_width(const std::string& line, std::size_t width);

// What a key pressed in the live view asks for. Keys 1 to 9 hold switch 1 to 9 closed, or
// open it again; Tab turns typing on, when every key but Tab goes to the serial line as a byte
// (Enter as CR), and off again.
struct LiveKey {
  enum class Kind { None, ToggleSwitch, Typed, TypingOn, TypingOff } kind = Kind::None;
  std::size_t index = 0;  // ToggleSwitch: which
  std::uint8_t byte = 0;  // Typed
};
LiveKey interpret_key(std::uint8_t key, bool typing, std::size_t switches);

// The terminal on standard input in single-key mode (no echo, no line editing; Ctrl-C still
// signals) while it lives; keys() reads what was pressed without blocking. Does nothing when
// standard input is not a terminal.
class LiveKeys {
 public:
  LiveKeys();
  ~LiveKeys();
  LiveKeys(const LiveKeys&) = delete;
  LiveKeys& operator=(const LiveKeys&) = delete;
  bool active() const { return active_; }
  std::vector<std::uint8_t> keys();

 private:
  bool active_ = false;
  unsigned char saved_[64] = {};  // the termios as found, restored at the end
};

// The columns of the terminal `fd` is (80 when it is none or says nothing).
std::size_t terminal_width(int fd);

// The board as the live view shows it, kept up to date from the board's events.
class LiveBoard {
 public:
  explicit LiveBoard(const BoardSpec& board = output_board());
  void apply(const BoardEvent& e);
  // The board's part of a frame: layout, gates, LEDs, switches, recent bytes and their counts.
  void fill(LiveSnapshot& s) const;
  // The reason the core stopped for good; empty while it runs.
  const std::string& stop_reason() const { return stop_; }
  // Text the program wrote (semihosting): the view shows its last line.
  void program_output(std::string_view text);

 private:
  static void keep(std::deque<std::uint8_t>& bytes, std::uint8_t b);

  LiveLayout layout_;
  std::uint64_t gates_ = 0;
  std::vector<bool> leds_, closed_;
  std::deque<std::uint8_t> out_, in_;  // the last kLiveBytes of each
  std::uint64_t bytes_out_ = 0, bytes_in_ = 0;
  std::string stop_;
  std::string log_, partial_;  // the last whole line written, the line being written
};

// Draws frames over each other on a terminal; hides the cursor while it lives.
class LiveScreen {
 public:
  explicit LiveScreen(std::FILE* out) : out_(out) {}
  ~LiveScreen() { restore(); }
  LiveScreen(const LiveScreen&) = delete;
  LiveScreen& operator=(const LiveScreen&) = delete;

  void draw(const LiveSnapshot& s);
  // Shows the cursor again below the last frame; idempotent.
  void restore();

 private:
  std::FILE* out_;
  bool drawn_ = false;
  int lines_ = 0;  // of the last frame drawn
};

}  // namespace sim
