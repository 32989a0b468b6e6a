// The chip: scheduler, bus, core, the system control space and the peripherals, and the one
// run loop that bare mode, the board, the tests and the benchmarks share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "periph/nvic.h"
#include "periph/peripherals.h"
#include "periph/problem.h"
#include "periph/scb.h"
#include "periph/systick.h"
#include "soc/bus.h"
#include "soc/elf.h"
#include "soc/scheduler.h"
#include "soc/time.h"

namespace sim {

class Chip {
 public:
  // Everything mapped and wired: the peripherals' clock drives the core's cycle period and
  // SYSCFG the boot alias; AIRCR.SYSRESETREQ resets the whole chip. Call reset() after loading.
  Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  Scheduler& scheduler() { return sched_; }
  Bus& bus() { return bus_; }
  Cpu& cpu() { return cpu_; }
  const Cpu& cpu() const { return cpu_; }
  Peripherals& peripherals() { return periph_; }
  Nvic& nvic() { return nvic_; }
  SysTick& systick() { return systick_; }
  Scb& scb() { return scb_; }

  // Loads ELF images into flash / SRAM; throws ElfError or BusError as load_elf_files does.
  std::vector<ElfImage> load(const std::vector<std::string>& paths);
  // Chip reset: peripherals, the boot alias, the core clock, SysTick, then the core (which
  // fetches SP and PC through the alias).
  void reset();

  // Runs, firing due events, until time t or until the core stops.
  void run_until(Time t);
  void run_for(Time d) { run_until(now() + d); }
  // Runs n more core cycles (sleep included), or until the core stops. A huge n saturates.
  void run_cycles(std::uint64_t n);

  Time now() const { return sched_.now(); }
  bool stopped() const { return cpu_.stop() != Stop::none; }
  // A word as the core would read it (device registers with their read side effects);
  // empty when unmapped, unaligned or a bus error.
  std::optional<std::uint32_t> peek32(std::uint32_t addr) { return bus_.peek32(addr); }

  // Observers (one each; a later call replaces the earlier one).
  void on_stop(std::function<void(const StopEvent&)> f) { cpu_.set_stop_observer(std::move(f)); }
  void on_fault(std::function<void(const FaultEvent&)> f) { cpu_.set_fault_observer(std::move(f)); }
  // Access problems of every device, SCS included.
  void on_access_problem(const ProblemSink& sink);
  void on_pin_change(Peripherals::PinListener f) { periph_.on_pin_change(std::move(f)); }
  // A port's output latch changed (a clocked write, or a reset).
  void on_output_latch(std::function<void(Port, std::uint16_t odr)> f) {
    periph_.on_output_latch(std::move(f));
  }
  // Ends the run in progress after the current event (from an observer or a scheduled
  // callback); no effect outside a run.
  void pause() { paused_ = true; }

 private:
  Scheduler sched_;
  Bus bus_;
  Reporter scs_report_{sched_};
  Cpu cpu_{bus_, sched_};
  Nvic nvic_{cpu_, bus_, scs_report_};
  SysTick systick_{cpu_, sched_, bus_, scs_report_};
  Scb scb_{cpu_, bus_, scs_report_};
  Peripherals periph_{sched_, nvic_};
  bool paused_ = false;
};

}  // namespace sim
