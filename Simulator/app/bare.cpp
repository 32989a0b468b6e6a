// `boardsim --bare`: the chip alone, run to a stop of the core or a cycle limit.
#include "app/bare.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/gdb/board_target.h"
#include "app/gdb/server.h"
#include "chip/chip.h"
#include "soc/text.h"

namespace sim {

int run_bare(const std::string& image, std::uint64_t max_cycles, std::ostream& out,
             std::ostream& err, const std::string& gdb, bool idle_skip) {
  Chip chip;
  chip.cpu().set_idle_skip(idle_skip);
  std::vector<ElfImage> elves;
  try {
    elves = chip.load({image});
  } catch (const ElfError& e) {
    err << "boardsim: " << e.what() << "\n";
    return boardsim::kExitBadFile;
  } catch (const BusError& e) {
    err << "boardsim: " << image << ": " << e.what() << "\n";
    return boardsim::kExitBadFile;
  }
  chip.reset();
  if (gdb.empty()) {
    chip.run_cycles(max_cycles);
  } else {
    bool killed = false;
    {
      boardsim::gdb::BoardTarget target(chip, {image}, elves, max_cycles);
      boardsim::gdb::Server server(target, boardsim::gdb::parse_listen_address(gdb), err);
      killed = server.run() == boardsim::gdb::End::Killed;
    }
    const std::uint64_t used = chip.cpu().cycles();  // the counter starts at 0 here
    if (!killed && used < max_cycles) chip.run_cycles(max_cycles - used);
  }
  const Cpu& cpu = chip.cpu();
  const Stop stop = cpu.stop();
  const char* reason = stop == Stop::none ? "limit" : to_string(stop);

  out << "{";
  for (unsigned i = 0; i <= 12; ++i) out << "\"r" << i << "\": " << cpu.reg(i) << ", ";
  out << "\"sp\": " << cpu.reg(13) << ", \"lr\": " << cpu.reg(14) << ", \"pc\": " << cpu.pc()
      << ", \"xpsr\": " << cpu.xpsr() << ", \"primask\": " << cpu.primask()
      << ", \"msp\": " << cpu.msp() << ", \"psp\": " << cpu.psp()
      << ", \"control\": " << cpu.control() << ", \"cycles\": " << cpu.cycles()
      << ", \"instructions\": " << cpu.instructions() << ", \"stop\": \"" << reason << "\"";
  if (stop != Stop::none && stop != Stop::bkpt)
    out << ", \"message\": " << json_string(cpu.stop_event().message);
  if (cpu.faults() > 0)
    out << ", \"faults\": " << cpu.faults()
        << ", \"last_fault\": " << json_string(cpu.last_fault().reason)
        << ", \"last_fault_pc\": " << cpu.last_fault().pc;
  out << ", \"skipped_cycles\": " << cpu.skipped_cycles() << ", \"wait_states\": 0}\n";
  return stop == Stop::none || stop == Stop::bkpt ? boardsim::kExitDone : boardsim::kExitStopped;
}

}  // namespace sim
