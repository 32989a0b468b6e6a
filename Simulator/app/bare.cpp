// `boardsim --bare`: the chip alone, run to a stop of the core or a cycle limit.
#include "app/bare.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/gdb/board_target.h"
#include "app/gdb/server.h"
#include "app/signals.h"
#include "board/machine.h"
#include "chip/chip.h"
#include "chip/semihost.h"
#include "soc/text.h"

namespace sim {
namespace {

// Runs the core until its cycle counter reaches `end` or it stops, in chunks of 1 M cycles,
// looking at the stop signals in between: a signal is seen within a few milliseconds of wall
// time. The chunks end where one call for the whole budget would, with the same registers and
// counts; only the idle fast-forward, which starts over at each chunk, skips a few cycles
// fewer. The chunk is fixed, not fitted to wall time, so that those stay deterministic.
void run_to(Chip& chip, std::uint64_t end) {
  constexpr std::uint64_t kChunk = 1'000'000;
  while (!chip.stopped() && !sim::StopSignals::asked() && chip.cpu().cycles() < end) {
    const std::uint64_t before = chip.cpu().cycles();
    chip.run_cycles(std::min(kChunk, end - before));
    if (chip.cpu().cycles() == before) break;  // at the end of the clock's range
  }
}

}  // namespace

int run_bare(const std::string& image, std::uint64_t max_cycles, std::ostream& out,
             std::ostream& err, const std::string& gdb, bool idle_skip, bool semihosting,
             bool jit) {
  Chip chip;
  chip.cpu().set_idle_skip(idle_skip);
  if (!jit) chip.cpu().set_jit(false);
  std::vector<ElfImage> elves;
  try {
    elves = chip.load({image});
  } catch (const ElfError& e) {
    err << "boardsim: " << e.what() << "\n";
    return sim::kExitBadFile;
  } catch (const BusError& e) {
    err << "boardsim: " << image << ": " << e.what() << "\n";
    return sim::kExitBadFile;
  }
  chip.reset();
  // The program's console output owns standard output; the registers then go to `err`.
  std::unique_ptr<Semihost> semihost;
  if (semihosting)
    semihost = std::make_unique<Semihost>(chip, [&out](std::string_view text) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.flush();
    });
  std::ostream& result = semihosting ? err : out;
  // Held until the JSON is out, so that no stop signal kills the process before it is written.
  const sim::StopSignals signals;
  const std::uint64_t start = chip.cpu().cycles();
  const std::uint64_t end =
      max_cycles > ~std::uint64_t{0} - start ? ~std::uint64_t{0} : start + max_cycles;
  bool killed = false;
  if (!gdb.empty()) {
    sim::gdb::BoardTarget target(chip, {image}, elves, max_cycles, semihost.get());
    sim::gdb::Server server(target, sim::gdb::parse_listen_address(gdb), err);
    server.set_stop_check([] { return sim::StopSignals::asked(); });
    killed = server.run() == sim::gdb::End::Killed && !sim::StopSignals::asked();
  }
  // After a detach the run goes on to its limit.
  if (!killed) run_to(chip, end);
  if (sim::StopSignals::asked_now()) return sim::kStoppedAtOnce;
  const Cpu& cpu = chip.cpu();
  const Stop stop = cpu.stop();
  const bool interrupted = sim::StopSignals::asked() && stop == Stop::none && cpu.cycles() < end;
  const char* reason = stop != Stop::none ? to_string(stop) : interrupted ? "interrupt" : "limit";

  result << "{";
  for (unsigned i = 0; i <= 12; ++i) result << "\"r" << i << "\": " << cpu.reg(i) << ", ";
  result << "\"sp\": " << cpu.reg(13) << ", \"lr\": " << cpu.reg(14) << ", \"pc\": " << cpu.pc()
         << ", \"xpsr\": " << cpu.xpsr() << ", \"primask\": " << cpu.primask()
         << ", \"msp\": " << cpu.msp() << ", \"psp\": " << cpu.psp()
         << ", \"control\": " << cpu.control() << ", \"cycles\": " << cpu.cycles()
         << ", \"instructions\": " << cpu.instructions() << ", \"stop\": \"" << reason << "\"";
  if (stop != Stop::none && stop != Stop::bkpt)
    result << ", \"message\": " << json_string(cpu.stop_event().message);
  if (stop != Stop::none && stop != Stop::bkpt && stop != Stop::exit && elves.size() == 1)
    if (const std::string hint = one_image_hint(chip.bus(), elves[0], cpu.pc(), false);
        !hint.empty())
      result << ", \"hint\": " << json_string(hint);
  if (cpu.faults() > 0)
    result << ", \"faults\": " << cpu.faults()
           << ", \"last_fault\": " << json_string(cpu.last_fault().reason)
           << ", \"last_fault_pc\": " << cpu.last_fault().pc;
  if (cpu.faults() > 0 && cpu.last_fault().stacked) {
    const FaultEvent& f = cpu.last_fault();
    result << ", \"fault_stack\": \"" << (f.on_psp ? "psp" : "msp")
           << "\", \"fault_sp\": " << f.frame_sp << ", \"exc_return\": " << f.exc_return
           << ", \"fault_frame\": {";
    static constexpr const char* kNames[8] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
    for (unsigned i = 0; i < 8; ++i)
      result << (i ? ", " : "") << "\"" << kNames[i] << "\": " << f.frame[i];
    result << "}";
  }
  if (semihost && semihost->unsupported_calls())
    result << ", \"semihosting_unsupported\": " << semihost->unsupported_calls()
           << ", \"semihosting_unsupported_op\": " << semihost->first_unsupported_op()
           << ", \"semihosting_unsupported_pc\": " << semihost->first_unsupported_pc();
  result << ", \"skipped_cycles\": " << cpu.skipped_cycles() << ", \"wait_states\": 0}\n";
  if (!result.flush()) {  // the registers are the run's result: not written, the run failed
    err << "boardsim: cannot write the registers to standard " << (semihosting ? "error" : "output")
        << "\n";
    return sim::kExitBadFile;
  }
  if (semihost && semihost->exit_status()) return *semihost->exit_status();
  return stop == Stop::none || stop == Stop::bkpt || stop == Stop::exit ? sim::kExitDone
                                                                        : sim::kExitStopped;
}

}  // namespace sim
