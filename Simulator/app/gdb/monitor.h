// gdb's `monitor` commands: what the debugger has no word for (time, reset, peeks, stimuli).
#pragma once

#include <string>
#include <string_view>

#include "app/gdb/target.h"

namespace sim::gdb {

struct MonitorResult {
  std::string output;  // text for the debugger's console, lines ending in '\n'
  bool ok = true;      // false: a bad command or argument, explained in `output`
};

// Runs one command line: help, time, reset, peek ADDR|SYMBOL|BLOCK.REG[:WORDS], uart-rx BYTES.
MonitorResult run_monitor(Target& target, std::string_view line);

}  // namespace sim::gdb
