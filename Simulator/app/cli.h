// boardsim's command line: every option read into one Options value, or a clear error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"

namespace sim {

// Exit statuses of boardsim, in both modes.
enum ExitStatus : int {
  kExitDone = 0,     // the run ended as asked (its time, an interrupt, BKPT or the cycle limit)
  kExitBadFile = 1,  // an image, input or output file cannot be read or written
  kExitUsage = 2,    // a malformed command line, or an option the images contradict
  kExitStopped = 3,  // the core stopped for good: a lockup, or a handler spinning on itself
};

struct Options {
  std::vector<std::string> images;  // starter + firmware, or one combined image
  std::optional<sim::Time> time;    // none: until interrupted
  std::string vcd, events;          // empty: not written
  // The profile's outputs: callgrind, JSON, trace-event timeline, lcov (empty: not written).
  std::string profile, profile_json, timeline, coverage;
  unsigned vcd_timescale_ns = 1;  // nanoseconds per VCD time unit: 1, 10, 100 or 1000
  std::string uart_out;           // the firmware's transmitted bytes, raw; "-": standard output
  bool uart_pty = false;          // bridge a pseudo-terminal to the serial line
  bool uart_pty_nowait = false;   // do not wait for a program to open it
  std::vector<UartRx> uart_rx;
  std::vector<PinHold> pins;
  std::vector<Fault> faults;
  std::optional<std::uint64_t> seed;
  std::vector<Peek> peeks;
  std::optional<bool> live;  // none: live when standard output is a terminal
  bool fast = false;
  bool strict = false;  // an access to a block that is not modelled faults the core
  // --gdb PORT | HOST:PORT: wait for a debugger there before running (empty: none).
  std::string gdb;
  // --web PORT | HOST:PORT: serve the board's page there while it runs (empty: none).
  std::string web;
  bool semihosting = false;  // BKPT 0xAB calls served (console output, exit, clocks)
  bool no_skip = false;      // --no-skip: execute idle loops instead of fast-forwarding them
  bool no_jit = false;       // --no-jit: interpret every instruction (no translated code)
  // --board FILE: the board file, read while the command line is (its errors are usage
  // errors); `board` is what it describes, or the output board.
  std::string board_file;
  BoardSpec board = output_board();
  std::string save_state;  // --save-state FILE: the state at the end of the run
  std::string load_state;  // --load-state FILE: the run starts from it instead of from reset
  // --bare IMAGE [--max-cycles N]: the core alone, registers out as JSON.
  std::string bare;
  std::optional<std::uint64_t> max_cycles;
};

struct CommandLine {
  std::optional<Options> options;  // set when the run should go ahead
  int exit_code = 0;               // otherwise: 0 after --help or --version, 2 for a usage error
  std::string message;             // the help text or the error, for the caller to print
};

// Reads argv (argv[0] is the program name). Never throws for bad input.
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace sim
