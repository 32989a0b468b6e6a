// The browser view's data: the board as the page shows it, its frames and layout as JSON, and
// the commands a page sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "board/board_spec.h"
#include "board/events.h"
#include "soc/time.h"

namespace sim::web {

// How long an LED that went dark still looks lit: the eye's persistence.
inline constexpr Time kPersistence = 20 * kTicksPerMs;

// The page's speed choice: real time times 1, 10 or 100, or as fast as the simulator goes.
enum class Speed { X1, X10, X100, Fast };
// "1", "10", "100", "fast"; parse_speed takes the same words.
std::string_view speed_name(Speed s);
std::optional<Speed> parse_speed(std::string_view text);
// Simulated seconds per wall second; 0 for Fast (unpaced).
unsigned speed_factor(Speed s);

// A byte on the serial line: sent by the firmware (out) or to it (in).
struct SerialByte {
  Time time;
  std::uint8_t byte;
  bool in;
  bool operator==(const SerialByte&) const = default;
};

// The board as a page shows it, kept from the board's events on the run's thread.
class PageBoard {
 public:
  explicit PageBoard(const BoardSpec& board);
  void apply(const BoardEvent& e);

  std::uint64_t gates() const { return gates_; }  // bit n-1 = gate n high
  std::vector<bool> gate_levels() const;          // gate n at n-1
  // LED `slot` as a person sees it at `now`: conducting in its slot, or dark for less than
  // kPersistence.
  bool led_seen(std::size_t slot, Time now) const;
  std::vector<bool> leds_seen(Time now) const;
  const std::vector<bool>& closed() const { return closed_; }  // by switch: closed to ground
  std::uint64_t bytes_out() const { return bytes_out_; }
  std::uint64_t bytes_in() const { return bytes_in_; }
  // The serial bytes either way since the last call, in time order.
  std::vector<SerialByte> take_serial();
  const std::string& stop_reason() const { return stop_; }

 private:
  struct Led {
    bool lit = false;
    Time dark_since = 0;
    bool ever_lit = false;
  };
  std::vector<std::string> switch_pins_;
  std::size_t gate_count_;
  std::uint64_t gates_ = 0;
  std::vector<Led> leds_;
  std::vector<bool> closed_;
  std::vector<SerialByte> serial_;
  std::uint64_t bytes_out_ = 0, bytes_in_ = 0;
  std::string stop_;
};

// One frame of the page: what it shows at one moment of the run.
struct Frame {
  Time sim_time = 0;
  double speed = 0;  // measured: simulated seconds per wall second, lately
  Speed choice = Speed::X1;
  bool paused = false;
  std::string state = "running";  // "running", "paused", "done", "interrupted", "stopped: ..."
  std::vector<bool> gates, leds, closed;  // gate n at n-1; LEDs as seen; switches closed
  std::uint64_t bytes_out = 0, bytes_in = 0;
};

// The board's parts for the page to draw: its name, gates in order, LEDs in slot order,
// switches (label and pin), serial rate. JSON.
std::string layout_json(const BoardSpec& board);
// A frame and the serial bytes that came since the page's previous one. JSON.
std::string frame_json(const Frame& f, std::span<const SerialByte> serial);

// What a page asks of the run.
struct SwitchCommand {
  std::string label;  // the board's label of the switch
  bool closed;        // closed to ground, or open
  bool operator==(const SwitchCommand&) const = default;
};
struct SendCommand {
  std::vector<std::uint8_t> bytes;  // to the board's receive line, one frame after another
  bool operator==(const SendCommand&) const = default;
};
struct SpeedCommand {
  Speed speed;
  bool operator==(const SpeedCommand&) const = default;
};
struct RunCommand {
  bool run;  // false: pause
  bool operator==(const RunCommand&) const = default;
};
using Command = std::variant<SwitchCommand, SendCommand, SpeedCommand, RunCommand>;

// A message that is no command; the text says what is wrong with it.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command as JSON: {"switch": LABEL, "closed": BOOL}, {"send": TEXT},
// {"speed": "1"|"10"|"100"|"fast"}, {"run": BOOL}. A switch is named by its label on `board`
// or its pin. Throws CommandError.
Command parse_command(std::string_view text, const BoardSpec& board);
// Typed text as bytes: each character's UTF-8 bytes, "\xNN" the byte NN (two hex digits),
// "\\" a backslash. Throws CommandError for any other backslash.
std::vector<std::uint8_t> decode_typed(std::string_view text);

}  // namespace sim::web
