// A profiled run's results by function, file and line: callgrind, JSON, trace-event timeline,
// lcov coverage and the summary's block.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cpu/profiler.h"
#include "soc/dwarf_line.h"
#include "soc/elf.h"

namespace sim::trace {

struct ExceptionReport {
  std::string name;  // the handler's symbol, or "exception N"
  unsigned number = 0;
  std::uint64_t count = 0;
  std::uint64_t latency_min = 0, latency_max = 0, duration_min = 0, duration_max = 0;
  double latency_mean = 0, duration_mean = 0;
  std::uint64_t preempted = 0;  // cycles of the handlers that preempted it
};

struct FunctionReport {
  std::string name;  // the symbol, or the start address ("0x08004123") without one
  std::uint32_t start = 0;
  std::string file;  // where the image has line information
  std::uint32_t line = 0;
  std::uint64_t calls = 0, self_cycles = 0, inclusive_cycles = 0, self_instructions = 0;
};

struct StackReport {
  std::optional<std::uint32_t> msp_lowest, psp_lowest;
  // From _estack and _Min_Stack_Size when the image has them.
  std::optional<std::uint32_t> msp_used_bytes, msp_reserved_bytes;
};

// Everything resolved once from the profiler's counts and the images' symbols and lines.
class ProfileReport {
 public:
  // The profiler's counts up to now (it is flushed first). Throws DwarfError on a damaged
  // line table.
  ProfileReport(Profiler& p, std::uint64_t now, std::span<const ElfImage> images);

  std::uint64_t total_cycles() const { return total_cycles_; }
  std::uint64_t total_instructions() const { return total_instructions_; }
  double cpu_load() const { return cpu_load_; }
  const std::vector<ExceptionReport>& exceptions() const { return exceptions_; }
  const std::vector<FunctionReport>& functions() const { return functions_; }
  const StackReport& stack() const { return stack_; }

  std::string callgrind(const std::string& command) const;
  std::string json() const;
  std::string timeline() const;
  std::string lcov() const;
  // The summary's lines: each handler's count, worst latency and duration, CPU load, stack.
  std::string summary() const;

 private:
  struct Line {
    std::string file;
    std::uint32_t line = 0;
  };
  Line line_of(std::uint32_t addr) const;
  std::size_t function_of(std::uint32_t addr) const;  // index into functions_

  const Profiler& p_;
  std::vector<LineTable> tables_;
  std::vector<std::string> image_paths_;
  std::vector<std::pair<std::uint32_t, Profiler::PcCost>> costs_;
  Profiler::Edges edges_;                  // calls still under way costed to the end
  std::vector<FunctionReport> functions_;  // by start address
  std::vector<std::uint32_t> ends_;        // each function's end (symbol size; 0: open)
  std::vector<ExceptionReport> exceptions_;
  std::set<std::uint32_t> branch_op_;  // the conditional branches (run, or in functions)
  StackReport stack_;
  std::uint64_t total_cycles_ = 0, total_instructions_ = 0;
  double cpu_load_ = 0;
};

}  // namespace sim::trace
