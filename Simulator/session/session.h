// One run of the board, as every front (command line, Python, debugger) assembles it: the
// machine built from a SessionConfig, its inputs, its traces, its state in and out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_spec.h"
#include "board/events.h"
#include "board/machine.h"
#include "soc/elf.h"
#include "soc/time.h"

namespace sim {

class Profiler;
namespace trace {
class ProfileReport;
}

class Semihost;

struct RxByte {
  std::uint8_t value = 0;
  RxMark mark = RxMark::None;  // how the peer spoils it
  bool operator==(const RxByte&) const = default;
};

// The peer sends bytes from `at` on, one frame after another. Bursts go out in order of `at`;
// one that overlaps an earlier burst follows it back to back. With `file` set, the bytes are
// the file's (at most kMaxUartRxFile), read when the session is built.
struct UartRx {
  Time at = 0;
  std::vector<RxByte> bytes;
  std::string file;
};

// A switch to ground on an input line: closed (low) or open from `from`, the other way at `to`.
struct PinHold {
  std::string label;  // a switch's label on the board (or its pin's name)
  bool low = true;
  Time from = 0;
  std::optional<Time> to;
};

// The chip's clock set-up at reset: the PLL never locks, or is left running as the system
// clock with `pll_mul` on HSI/2 (none: the simulator's default).
struct Fault {
  enum class Kind { PllNoLock, PllRunning } kind = Kind::PllNoLock;
  std::optional<unsigned> pll_mul;
  bool operator==(const Fault&) const = default;
};

// Largest uart-rx file: 16 MiB, as for an image (nearly 3 hours of the serial line).
inline constexpr std::size_t kMaxUartRxFile = 16u << 20;

struct SessionConfig {
  std::vector<std::string> images;  // starter + firmware, or one combined image
  // The board around the chip: `board`, else the board file `board_file`, else the output
  // board.
  std::optional<BoardSpec> board;
  std::string board_file;
  std::vector<UartRx> uart_rx;
  std::vector<PinHold> pins;
  std::vector<Fault> faults;          // at reset only: refused with load_state
  std::optional<std::uint64_t> seed;  // SRAM filled at reset: refused with load_state
  bool strict = false;                // an access to a block not modelled faults the core
  bool idle_skip = true;              // fast-forward idle loops
  bool jit = true;                    // translated code where built (false: interpreted)
  std::optional<Time> duration;       // the run's length from its start; none: open-ended
  // Traces, written from the run's start on; empty: none. uart_out "-" is `standard_output`.
  std::string vcd, events, uart_out;
  unsigned vcd_timescale_ns = 1;
  std::FILE* standard_output = stdout;
  std::string load_state;  // start from this state file instead of from reset
  std::string save_state;  // the state at the end of the run goes here
  // BKPT 0xAB calls served; the program's text goes to `program_output`.
  bool semihosting = false;
  std::function<void(std::string_view)> program_output;
  // Profiling: from the run's start on, the core's cycles by function and line, its calls and
  // exceptions. The outputs (empty: none) are opened with the traces and written by finish():
  // callgrind, the JSON summary, a trace-event timeline, an lcov tracefile. `profiling` counts
  // without any of them (Python's profile()); any output implies it.
  bool profiling = false;
  std::string profile, profile_json, timeline, coverage;
  // Where a debugger is awaited before the run ([HOST:]PORT; empty: none). The front serves it
  // (sim::gdb::serve), the session only carries it.
  std::string debugger;
};

// Why a session could not be built or finished. `input` says which part of the config it
// concerns, so that a front can name it its own way (an option, an argument).
class SessionError : public std::runtime_error {
 public:
  enum class Kind {
    File,     // a file cannot be read or written
    Invalid,  // the input is wrong: malformed, contradicting the images, not a state
  };
  enum class Input {
    Images,
    Board,
    UartRx,
    Pin,
    Seed,
    Fault,
    LoadState,
    SaveState,
    Vcd,
    Events,
    UartOut,
    Profile,
    ProfileJson,
    Timeline,
    Coverage
  };
  SessionError(Kind kind, Input input, const std::string& what)
      : std::runtime_error(what), kind_(kind), input_(input) {}
  Kind kind() const { return kind_; }
  Input input() const { return input_; }

 private:
  Kind kind_;
  Input input_;
};

// Where a symbol's object or code starts: a function's value without its Thumb bit.
std::uint32_t symbol_start(const SymbolInfo& s);
// The start of `name` in `images`, the last image first (the firmware after the starter).
std::optional<SymbolInfo> find_symbol_info(std::span<const ElfImage> images, std::string_view name);

// An input that will not take effect: timed before the loaded state, or after the end of a run
// whose state is not saved.
struct InputWarning {
  enum class Input { UartRx, Pin } input;
  enum class When { BeforeStart, AfterEnd } when;
  Time at;            // the input's time
  std::string label;  // the pin's, for a hold
};

class Session {
 public:
  // Builds the machine, loads the state (when asked), reads the input files and applies the
  // inputs; traces are not open yet. Throws SessionError, having run nothing and written
  // nothing.
  explicit Session(SessionConfig config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the trace files and joins them to the machine; SessionError when one cannot be
  // created.
  void open_traces();
  // Runs to `t` at most (not past end()); returns early when the core stops for good or the
  // machine is paused.
  void run_until(Time t);
  // The run is over: its end reached, or the core stopped for good.
  bool done() const;
  // While muted, the traces (VCD, event log, uart-out), the sinks given to on_event and the
  // program's semihosting output see nothing: a debugger going over simulated time they have
  // seen already. Unmuted, the VCD takes each signal's level now where it differs.
  void set_traces_muted(bool muted);
  bool traces_muted() const { return muted_; }
  // A sink that sees what the traces see: each event once, muted with them.
  void on_event(std::function<void(const BoardEvent&)> sink);
  // An input given while the run goes on (a terminal's bytes, a page's switch), taken as the
  // config's inputs are: the event log records it alike, and a saved state carries what is
  // still to come. `rx.at` and `hold.from` should not be before now(); the bytes of `rx` are
  // its own (a file is not read). SessionError (Invalid, Pin) for a label without a switch.
  void add_input(const UartRx& rx);
  void add_input(const PinHold& hold);
  // Closes the traces (the VCD ends at now) and saves the state; SessionError (File)
  // when a file cannot be written. Idempotent.
  void finish();

  Machine& machine() { return *machine_; }
  const Machine& machine() const { return *machine_; }
  const SessionConfig& config() const { return config_; }
  // Since reset: 0, or where the run that saved the loaded state was to end (its end, or
  // where it was cut short), which may be up to an instruction before the machine's now().
  Time start() const { return start_; }
  Time end() const { return end_; }  // start() + duration, or kNever
  // Inputs that do not take effect, in config order (serial inputs, then pins): they are not
  // applied at all, so neither does a saved state carry them.
  const std::vector<InputWarning>& warnings() const { return warnings_; }
  Semihost* semihost() { return semihost_.get(); }
  // A firmware symbol's start (a function's without its Thumb bit) and size.
  std::optional<SymbolInfo> symbol(std::string_view name) const;

  // The machine's state now, as a state file holds it (a run resumes from it as from
  // --load-state).
  std::vector<std::uint8_t> snapshot() const;
  // Continues from a state as snapshot() or a state file holds it; throws StateError naming
  // the reason (not a state, other images or board, damaged) and then leaves the machine as it
  // was. start() and end() stay.
  void restore(std::span<const std::uint8_t> state);

  // Profiling (config profiling or an output): the counts so far, resolved against the images;
  // null without profiling. SessionError (Invalid, Profile) on damaged line information.
  bool profiling() const { return profiler_ != nullptr; }
  std::unique_ptr<trace::ProfileReport> profile_report();
  // The lcov tracefile of the run so far at `path`; SessionError (File, Coverage) when it
  // cannot be written, (Invalid, Coverage) without profiling.
  void write_coverage(const std::string& path);

 private:
  struct Traces;
  void apply_inputs();

  SessionConfig config_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Semihost> semihost_;
  std::unique_ptr<Traces> traces_;
  std::unique_ptr<Profiler> profiler_;
  Time start_ = 0, end_ = kNever;
  std::vector<InputWarning> warnings_;
  bool finished_ = false;
  bool muted_ = false;
};

}  // namespace sim
