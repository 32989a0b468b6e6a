// Chip wiring, reset and the run loop.
#include "chip/chip.h"

#include <algorithm>
#include <cstring>

namespace sim {

// Wires the core, the bus, the system control devices and the peripherals together through
// callbacks, then resets, saves, loads and runs them as one. A turn of run_loop() lets the core
// run to the nearest of the end of the run, the next scheduled event and the next look of
// watch_handlers(), then fires the due events and only after that carries out a pending watchdog
// reset. That reset and one requested through the SCB both go through reset_by() to reset().
Chip::Chip() {
  // The core's system control space: SysTick from its start, the NVIC, the SCB to its end.
  systick_.place("SysTick", SysTick::kBase, SysTick::kSize);
  nvic_.place("NVIC", Nvic::kBase, Nvic::kSize);
  scb_.place("SCB", Scb::kBase, Scb::kSize);
  for (RegisterDevice* d :
       {static_cast<RegisterDevice*>(&systick_), static_cast<RegisterDevice*>(&nvic_),
        static_cast<RegisterDevice*>(&scb_)})
    bus_.map_device(d->base(), d->size(), d);
  periph_.map([this](std::uint32_t base, std::uint32_t size, MmioDevice* dev) {
    bus_.map_device(base, size, dev);
  });
  cpu_.set_cycle_period_listener([this] { systick_.clock_changed(); });
  // A clock change passes from the RCC to the core, whose own listener then tells SysTick. A
  // period of zero is not passed on, so the core keeps the one it had.
  periph_.on_clock_change([this] {
    if (const Time p = periph_.rcc().hclk_period()) cpu_.set_cycle_period(p);
  });
  periph_.on_remap([this](bool sram) { bus_.set_sram_at_zero(sram); });
  scb_.set_reset_request_handler([this] { reset_by(ResetCause::Software); });
  // The timeout only leaves a flag; after_events() does the reset once fire_due() has returned,
  // not from inside this callback.
  periph_.iwdg().on_timeout([this] { watchdog_due_ = true; });
}

std::vector<ElfImage> Chip::load(const std::vector<std::string>& paths) {
  return load_elf_files(bus_, paths);
}

// The peripherals go first, because the mapping at address 0 and the core's period are read back
// from their reset registers, and both must be in place before the core resets. Clearing the
// watched exception makes watch_handlers() start afresh.
void Chip::reset() {
  periph_.reset();
  bus_.set_sram_at_zero(periph_.syscfg().sram_at_zero());
  if (const Time p = periph_.rcc().hclk_period()) cpu_.set_cycle_period(p);
  systick_.reset();
  nvic_.reset();
  scb_.reset();
  cpu_.reset();
  watch_.exception = 0;
}

// load_parts() reads the parts in this same order, so a change here needs the same change there.
void Chip::save(StateWriter& w) const {
  w.begin("chip", 1);
  sched_.save(w);
  bus_.save_state(w);
  cpu_.save(w);
  systick_.save(w);
  nvic_.save(w);
  scb_.save(w);
  periph_.save(w);
  w.begin("watch", 1);
  w.u32(watch_.exception);
  w.u64(watch_.entries);
  w.u64(watch_.since);
  w.u64(watch_.quiet_from);
  w.u64(watch_.device_accesses);
  w.blob(watch_.sram);
  w.b(watchdog_due_);
  w.u64(watchdog_resets_);
  w.end();
  w.end();
}

void Chip::load(StateReader& r) {
  // A trial load onto a spare chip first: a damaged state throws there and this chip is
  // left as it was.
  {
    // The trial reads through a copy, so r still stands at the start of the section for the real
    // load.
    StateReader trial = r;
    Chip spare;
    spare.load_parts(trial);
  }
  load_parts(r);
}

// Applies each part as it is read, so a failure midway leaves this chip half loaded; load()
// therefore runs it on a spare first.
void Chip::load_parts(StateReader& r) {
  r.begin("chip", 1);
  sched_.load(r);
  bus_.load_state(r);
  cpu_.load(r);
  systick_.load(r);
  nvic_.load(r);
  scb_.load(r);
  periph_.load(r);
  if (const Time p = periph_.rcc().hclk_period(); p != 0 && p != cpu_.cycle_period())
    r.fail("the core's cycle period differs from RCC's HCLK");
  r.begin("watch", 1);
  HandlerWatch w;
  w.exception = r.u32();
  if (w.exception >= kNumExceptions) r.fail("exception number out of range");
  w.entries = r.u64();
  w.since = r.u64();
  w.quiet_from = r.u64();
  w.device_accesses = r.u64();
  w.sram = r.blob(Bus::kSramSize);
  // watch_handlers() compares a whole SRAM's worth of bytes once a quiet window is open, so the
  // copy is either empty or full size, and an open window must have one.
  if (!w.sram.empty() && w.sram.size() != Bus::kSramSize) r.fail("SRAM copy of another size");
  if (w.quiet_from != kNever && w.sram.empty()) r.fail("a quiet window without its SRAM copy");
  const bool due = r.b();
  const std::uint64_t resets = r.u64();
  r.end();
  r.end();
  watch_ = std::move(w);
  watchdog_due_ = due;
  watchdog_resets_ = resets;
  paused_ = false;
}

void Chip::reset_by(ResetCause cause) {
  // The listener hears of watchdog resets only, and before anything is reset, so it still finds
  // the chip as the timeout left it.
  if (cause == ResetCause::Watchdog && on_chip_reset_) on_chip_reset_(cause);
  periph_.rcc().note_reset(cause);
  reset();
}

void Chip::set_strict(bool strict) {
  periph_.set_strict(strict ? std::function<void()>([this] { bus_.signal_bus_error(); })
                            : std::function<void()>());
}

std::vector<std::pair<std::string, std::uint64_t>> Chip::not_modelled() const {
  std::vector<std::pair<std::string, std::uint64_t>> v;
  for (const Placeholder& p : periph_.placeholders())
    if (p.accesses()) v.emplace_back(p.name(), p.accesses());
  return v;
}

void Chip::after_events() {
  if (!watchdog_due_) return;
  watchdog_due_ = false;
  ++watchdog_resets_;
  reset_by(ResetCause::Watchdog);
}

void Chip::on_access_problem(const ProblemSink& sink) {
  periph_.on_access_problem(sink);
  scs_report_.set_sink(sink);
}

// Returns when to look again, or kNever after halting the core. HardFault and NMI handlers have a
// limit on their total time; any handler is also halted if, after kQuietAfter, a window of
// kQuietFor passes with SRAM and the device access count unchanged.
Time Chip::watch_handlers() {
  const Time now = sched_.now();
  HandlerWatch& w = watch_;
  if (periph_.iwdg().running()) {
    // The watchdog resets the chip out of whatever the core is stuck in.
    w.exception = 0;
    return sat_add(now, kWatchPeriod);
  }
  // The entry count tells a handler that returned and was entered again from one that never left.
  if (w.exception == 0 || !cpu_.is_active(w.exception) || cpu_.entries(w.exception) != w.entries) {
    // Not the activation watched so far: watch the one in progress, if any.
    w.exception = cpu_.ipsr();
    if (w.exception == 0) return sat_add(now, kWatchPeriod);
    w.entries = cpu_.entries(w.exception);
    w.since = now;
    w.quiet_from = kNever;
  }
  const unsigned exc = w.exception;
  const bool fault_handler = exc == kExcHardFault || exc == kExcNmi;
  const auto halt = [&](std::string how) {
    // The watched handler stays active while another preempts it, so the exception running now can
    // differ from the one reported.
    const unsigned now_in = cpu_.ipsr();
    cpu_.halt(exc == kExcHardFault ? Stop::hardfault_loop : Stop::handler_loop,
              "exception " + std::to_string(exc) + " has not returned in " + how +
                  (now_in != exc ? " (exception " + std::to_string(now_in) + " preempts it)" : ""));
    return kNever;
  };
  const auto ms = [](Time d) { return std::to_string(d / kTicksPerMs) + " ms"; };
  if (fault_handler && now - w.since >= kFaultHandlerLimit) return halt(ms(now - w.since));
  const std::span<const std::uint8_t> sram = bus_.sram();
  if (w.quiet_from == kNever) {
    if (now - w.since >= kQuietAfter) {
      w.quiet_from = now;
      w.device_accesses = bus_.device_accesses();
      w.sram.assign(sram.begin(), sram.end());
    }
  } else if (now - w.quiet_from >= kQuietFor) {
    if (w.device_accesses == bus_.device_accesses() &&
        std::memcmp(w.sram.data(), sram.data(), sram.size()) == 0) {
      return halt(ms(now - w.since) + ", the last " + ms(now - w.quiet_from) +
                  " without a store or a device access");
    }
    // It still does something: watch the next window.
    w.quiet_from = now;
    w.device_accesses = bus_.device_accesses();
    w.sram.assign(sram.begin(), sram.end());
  }
  // The next look falls where a test can first decide: when the quiet window may open, when it
  // ends, or at the fault handler limit if that is sooner.
  Time next =
      w.quiet_from == kNever ? sat_add(w.since, kQuietAfter) : sat_add(w.quiet_from, kQuietFor);
  if (fault_handler) next = std::min(next, sat_add(w.since, kFaultHandlerLimit));
  return next;
}

template <class EndOfRun>
void Chip::run_loop(EndOfRun end_of_run, bool pausable) {
  while (!stopped() && !(pausable && paused_)) {
    const Time end = end_of_run();
    if (sched_.now() >= end) break;
    const Time look = watch_handlers();
    // watch_handlers() may just have halted the core, and its kNever must not lead to another run.
    if (stopped()) break;
    cpu_.run_until(std::min({end, sched_.next_time(), look}));
    sched_.fire_due();
    after_events();
    if (cpu_.at_breakpoint()) break;
  }
}

void Chip::run_until(Time t) {
  // Drops a pause left from before, so only one made during this run ends it.
  paused_ = false;
  run_loop([t] { return t; }, true);
}

void Chip::run_cycles(std::uint64_t n) {
  const std::uint64_t start = cpu_.cycles();
  // Saturates instead of wrapping: with start 10 and n = 2^64 - 5 the sum would wrap to 5, below
  // start, and the run would end at once.
  const std::uint64_t target = n > ~std::uint64_t{0} - start ? ~std::uint64_t{0} : start + n;
  run_loop(
      [this, target] {
        const Time now = sched_.now();
        if (cpu_.cycles() >= target) return now;
        // Recomputed each turn: the clock may change the period on the way.
        const std::uint64_t left = target - cpu_.cycles();
        // With 100 cycles left at 4 ticks each the end is now + 400; if the period falls to 2
        // after 50 of them, the next turn gives now + 100. The cap keeps the end below kNever.
        return std::min(kNever - 1, sat_add(now, sat_mul(left, cpu_.cycle_period())));
      },
      false);
}

}  // namespace sim
