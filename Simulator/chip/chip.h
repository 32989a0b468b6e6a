// The chip: scheduler, bus, core, the system control space and the peripherals, and the one
// run loop that bare mode, the board, the tests and the benchmarks share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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
#include "soc/state.h"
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
  // A reset from inside the chip (AIRCR.SYSRESETREQ, the watchdog): RCC keeps its cause in
  // the reset flags, then reset(). Observers hear of watchdog resets before they happen.
  void reset_by(ResetCause cause);
  void on_chip_reset(std::function<void(ResetCause)> f) { on_chip_reset_ = std::move(f); }
  std::uint64_t watchdog_resets() const { return watchdog_resets_; }
  // An access to a block that is not modelled faults (bus error) instead of reading 0.
  void set_strict(bool strict);
  // The blocks not modelled that were accessed, with their access counts.
  std::vector<std::pair<std::string, std::uint64_t>> not_modelled() const;

  // Runs, firing due events, until time t, until the core stops or until pause() (run_until
  // and run_cycles share one loop; both also return early when the core pauses at an armed
  // debugger breakpoint, Cpu::at_breakpoint()).
  //
  // The run loop also stops a core stuck in a handler, as hardfault-loop (IPSR 3) or
  // handler-loop (any other), since no instruction pattern catches every such handler:
  //  - it has been in HardFault or NMI, without returning, for kFaultHandlerLimit;
  //  - it has been in any handler, without returning, for kQuietAfter, and then for a further
  //    kQuietFor has neither changed SRAM nor accessed a device (only registers change, or it
  //    sleeps with nothing to wake it).
  // "Without returning": the exception in progress at one look is still active at every later
  // one and has not been entered again (a handler preempting it may come and go). Looks come
  // at every scheduler event and at least every kWatchPeriod, so a stop comes up to
  // kWatchPeriod after the limit. While the watchdog runs nothing is stuck for good: it
  // resets the chip out of the handler.
  static constexpr Time kFaultHandlerLimit = 100 * kTicksPerMs;
  static constexpr Time kQuietAfter = 10 * kTicksPerMs;
  static constexpr Time kQuietFor = 10 * kTicksPerMs;
  static constexpr Time kWatchPeriod = 10 * kTicksPerMs;
  void run_until(Time t);
  void run_for(Time d) { run_until(now() + d); }
  // Runs n more core cycles (sleep included), or until the core stops; pause() does not end
  // it. A huge n saturates.
  void run_cycles(std::uint64_t n);

  // The whole chip as data, one "chip" section: scheduler, memories (flash as loaded), core,
  // SCS, every device with its internal counters and fault settings, and the handler watch
  // (tens of KiB; at most about 90). load() gives a chip that runs on exactly as the saved one
  // (wiring, observers and strict mode are this chip's own and stay; no observer hears of the
  // load, so whoever mirrors pins restores its own view). A damaged state throws StateError
  // naming its section and leaves the chip as it was (it is tried on a spare chip first).
  void save(StateWriter& w) const;
  void load(StateReader& r);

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

  // The handler activation under watch (exception 0: none).
  struct HandlerWatch {
    unsigned exception = 0;
    std::uint64_t entries = 0;  // the core's entries(exception) when first seen
    Time since = 0;             // first seen
    Time quiet_from = kNever;   // start of the window with no effect, once kQuietAfter passed
    std::uint64_t device_accesses = 0;  // the bus's count at quiet_from
    std::vector<std::uint8_t> sram;     // SRAM at quiet_from
  };
  // Looks at the core between runs; stops it when stuck. Returns when to look next.
  Time watch_handlers();
  HandlerWatch watch_;

  bool watchdog_due_ = false;
  std::uint64_t watchdog_resets_ = 0;
  std::function<void(ResetCause)> on_chip_reset_;

  // The run loop of run_until and run_cycles: runs to end_of_run() (asked each turn), until
  // the core stops or pauses at a breakpoint, or (if `pausable`) pause() is called.
  template <class EndOfRun>
  void run_loop(EndOfRun end_of_run, bool pausable);
  // The watchdog runs out in a scheduler event; the chip resets once the events due are done.
  void after_events();
  // load() without the trial: on a StateError the chip is part loaded.
  void load_parts(StateReader& r);
};

}  // namespace sim
