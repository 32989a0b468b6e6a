// `boardsim --bare`: the core, flash and SRAM alone, run to BKPT, lockup or a cycle limit.
#include "app/bare.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>

#include "app/cli.h"
#include "cpu/cpu.h"
#include "cpu/handler_loop.h"
#include "soc/bus.h"
#include "soc/elf.h"
#include "soc/scheduler.h"

namespace sim {

namespace {
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\')
      out += '\\', out += ch;
    else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else
      out += ch;
  }
  return out + "\"";
}
}  // namespace

int run_bare(const std::string& image, std::uint64_t max_cycles, std::ostream& out,
             std::ostream& err) {
  Bus bus;
  Scheduler sched;
  Cpu cpu(bus, sched);
  try {
    load_elf_files(bus, {image});
  } catch (const ElfError& e) {
    err << "boardsim: " << e.what() << "\n";
    return boardsim::kExitBadFile;
  }
  cpu.reset();
  // Time is HCLK cycles at the reset clock (8 MHz); the limit is in cycles.
  const Time period = cpu.cycle_period();
  const Time end = max_cycles >= (kNever - 1 - sched.now()) / period
                       ? kNever - 1
                       : sched.now() + max_cycles * period;
  // Bounded slices, so that a handler spinning on itself is noticed as on the board.
  const Time slice = 8192 * period;
  const char* loop = nullptr;
  while (cpu.stop() == Stop::none && cpu.cycles() < max_cycles && sched.now() < end) {
    cpu.run_until(std::min({end, sched.next_time(), sched.now() + slice}));
    sched.fire_due();
    const auto lo = bus.peek8(cpu.pc()), hi = bus.peek8(cpu.pc() + 1);
    if (lo && hi && (loop = handler_loop(cpu.ipsr(), static_cast<std::uint16_t>(*lo | (*hi << 8)))))
      break;
  }
  const Stop stop = cpu.stop();
  const char* reason = loop                   ? loop
                       : stop == Stop::bkpt   ? "bkpt"
                       : stop == Stop::lockup ? "lockup"
                                              : "limit";

  out << "{";
  for (unsigned i = 0; i <= 12; ++i) out << "\"r" << i << "\": " << cpu.reg(i) << ", ";
  out << "\"sp\": " << cpu.reg(13) << ", \"lr\": " << cpu.reg(14) << ", \"pc\": " << cpu.pc()
      << ", \"xpsr\": " << cpu.xpsr() << ", \"primask\": " << cpu.primask()
      << ", \"cycles\": " << cpu.cycles() << ", \"instructions\": " << cpu.instructions()
      << ", \"stop\": \"" << reason << "\"";
  if (stop == Stop::lockup) out << ", \"message\": " << json_string(cpu.stop_event().message);
  if (cpu.faults() > 0)
    out << ", \"faults\": " << cpu.faults()
        << ", \"last_fault\": " << json_string(cpu.last_fault().reason)
        << ", \"last_fault_pc\": " << cpu.last_fault().pc;
  out << ", \"wait_states\": 0}\n";
  return loop || stop == Stop::lockup ? boardsim::kExitStopped : boardsim::kExitDone;
}

}  // namespace sim
