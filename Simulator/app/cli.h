// boardsim's command line: every option read into one Options value, or a clear error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"

namespace boardsim {

struct Options {
  std::vector<std::string> images;  // starter + firmware, or one combined image
  std::optional<sim::Time> time;    // none: until interrupted
  std::string vcd, events;          // empty: not written
  std::vector<UartRx> uart_rx;
  std::vector<PinHold> pins;
  std::vector<Fault> faults;
  std::optional<std::uint64_t> seed;
  std::vector<Peek> peeks;
  std::optional<bool> live;  // none: live when standard output is a terminal
  bool fast = false;
  bool no_skip = false;  // --no-skip: execute idle loops instead of fast-forwarding them
  // --bare IMAGE [--max-cycles N]: the core alone, registers out as JSON.
  std::string bare;
  std::optional<std::uint64_t> max_cycles;
};

struct CommandLine {
  std::optional<Options> options;  // set when the run should go ahead
  int exit_code = 0;               // otherwise: 0 after --help, 2 for a usage error
  std::string message;             // the help text or the error, for the caller to print
};

// Reads argv (argv[0] is the program name). Never throws for bad input.
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace boardsim
