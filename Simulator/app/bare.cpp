// `boardsim --bare`: the core, flash and SRAM alone, run to BKPT, lockup or a cycle limit.
#include "app/bare.h"

#include <algorithm>
#include <ostream>
#include <string>

#include "cpu/cpu.h"
#include "soc/bus.h"
#include "soc/elf.h"
#include "soc/scheduler.h"
#include "soc/text.h"

namespace sim {

int run_bare(const std::string& image, std::uint64_t max_cycles, std::ostream& out,
             std::ostream& err) {
  Bus bus;
  Scheduler sched;
  Cpu cpu(bus, sched);
  try {
    load_elf_files(bus, {image});
  } catch (const ElfError& e) {
    err << "boardsim: " << e.what() << "\n";
    return 2;
  }
  cpu.reset();
  // Time is HCLK cycles at the reset clock (8 MHz); the limit is in cycles.
  const Time period = cpu.cycle_period();
  const Time end = std::min(kNever - 1, sat_add(sched.now(), sat_mul(max_cycles, period)));
  while (cpu.stop() == Stop::none && cpu.cycles() < max_cycles && sched.now() < end) {
    cpu.run_until(std::min(end, sched.next_time()));
    sched.fire_due();
  }
  const Stop stop = cpu.stop();
  const char* reason = stop == Stop::bkpt ? "bkpt" : stop == Stop::lockup ? "lockup" : "limit";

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
  return stop == Stop::bkpt ? 0 : 1;
}

}  // namespace sim
