// SysTick registers and the lazy counter: CSR, RVR, CVR, CALIB.
#include "periph/systick.h"

namespace sim {

namespace {
// Stores the counter as a value plus the tick count at which it was current. sync() moves both
// forward to the present, marking any wrap it passes, and schedule() books an event for the next
// wrap from them. Writes and the wrap event run sync() first and schedule() last, so elapsed time
// is counted under the settings that applied to it.
constexpr std::uint32_t kCsr = 0x10, kRvr = 0x14, kCvr = 0x18, kCalib = 0x1C;
constexpr Reg kRegs[] = {
    {.offset = kCsr, .name = "SYST_CSR", .bits = 0x00010007, .read_only = 0x00010000},
    {.offset = kRvr, .name = "SYST_RVR", .bits = 0x00FFFFFF},
    {.offset = kCvr, .name = "SYST_CVR", .bits = 0x00FFFFFF},
    {.offset = kCalib, .name = "SYST_CALIB", .bits = 0xC0FFFFFF, .read_only = 0xC0FFFFFF},
};
}  // namespace

SysTick::SysTick(Cpu& cpu, Scheduler& sched, Bus& bus, const Reporter& report)
    : ScsDevice(kRegs, report, bus), cpu_(cpu), sched_(sched) {
  sched_.on(EventKind::SysTickWrap, [this](Time, const Event&) {
    // This event has fired, so its handle is dropped before schedule() could cancel it.
    event_ = 0;
    sync();
    schedule();
  });
}

SysTick::~SysTick() {
  if (event_) sched_.cancel(event_);
}

void SysTick::reset() {
  sync();
  enable_ = tickint_ = clk_hclk_ = countflag_ = false;
  reload_ = cvr_ = 0;
  schedule();
}

void SysTick::sync() {
  const std::uint64_t now = ticks(cpu_.cycles());
  if (!enable_) {
    // The base follows the clock while disabled, so stopped time is not counted once the counter
    // is enabled.
    base_ticks_ = now;
    return;
  }
  if (now <= base_ticks_) return;
  const std::uint64_t k = now - base_ticks_;
  base_ticks_ = now;
  const std::uint64_t v = cvr_;
  bool wrapped;
  if (v != 0 && k <= v) {
    cvr_ = static_cast<std::uint32_t>(v - k);
    wrapped = k == v;
  } else {
    // The first step from 0 loads the reload value, hence k0 - 1 below. With reload 9, value 3 and
    // 15 ticks elapsed, k0 is 12 and the counter shows 9 - 11 % 10 = 8.
    const std::uint64_t k0 = v == 0 ? k : k - v;  // steps taken from 0
    wrapped = v != 0;
    if (reload_ == 0) {
      cvr_ = 0;
    } else {
      const std::uint64_t period = std::uint64_t{reload_} + 1;
      cvr_ = static_cast<std::uint32_t>(reload_ - (k0 - 1) % period);
      // Starting from 0, reaching 0 again takes a full period of reload + 1 steps.
      wrapped = wrapped || k0 >= period;
    }
  }
  if (wrapped) {
    // Pended here, not only by the wrap event, so that a register access that catches up
    // past a wrap never loses the interrupt.
    countflag_ = true;
    if (tickint_) cpu_.set_pending(kExcSysTick);
  }
}

void SysTick::schedule() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
  if (!enable_) return;
  std::uint64_t steps;
  if (cvr_ != 0)
    steps = cvr_;
  else if (reload_ != 0)
    steps = std::uint64_t{reload_} + 1;
  else
    return;
  const std::uint64_t target_ticks = base_ticks_ + steps;
  // The first cycle at which ticks() reaches the target: tick 1005 at one eighth of the clock is
  // cycle 8040.
  const std::uint64_t target_cycle = clk_hclk_ ? target_ticks : target_ticks << 3;
  const std::uint64_t cycles = cpu_.cycles();
  // A target already passed gives an immediate event instead of an unsigned underflow.
  const std::uint64_t ahead = target_cycle > cycles ? target_cycle - cycles : 0;
  event_ = sched_.at(cpu_.time() + ahead * cpu_.cycle_period(), EventKind::SysTickWrap);
}

// CSR without clearing COUNTFLAG.
std::uint32_t SysTick::on_peek(int idx, std::uint32_t stored) {
  if (reg(idx).offset != kCsr) return on_read(idx, stored);
  sync();
  return (countflag_ ? 1u << 16 : 0) | (clk_hclk_ ? 4 : 0) | (tickint_ ? 2 : 0) | (enable_ ? 1 : 0);
}

std::uint32_t SysTick::on_read(int idx, std::uint32_t) {
  switch (reg(idx).offset) {
    case kCsr: {
      // Catching up first lets this read report, and then clear, a wrap that has just passed.
      sync();
      const std::uint32_t v = (countflag_ ? 1u << 16 : 0) | (clk_hclk_ ? 4 : 0) |
                              (tickint_ ? 2 : 0) | (enable_ ? 1 : 0);
      countflag_ = false;
      return v;
    }
    case kRvr:
      return reload_;
    case kCvr:
      sync();
      return cvr_;
    default:
      return 0;  // CALIB: no reference clock information
  }
}

void SysTick::on_write(int idx, std::uint32_t, const RegWrite& w) {
  const std::uint32_t v = w.word;
  switch (reg(idx).offset) {
    case kCsr:
      sync();
      enable_ = v & 1;
      tickint_ = v & 2;
      clk_hclk_ = v & 4;
      // The base is restated in the new unit: cycle 8000 is tick 1000 at one eighth, but 8000 at
      // the full clock.
      base_ticks_ = ticks(cpu_.cycles());
      schedule();
      return;
    case kRvr:
      // Elapsed steps use the old reload; the new one is loaded at the next step from 0.
      sync();
      reload_ = v & 0x00FFFFFF;
      schedule();
      return;
    case kCvr:  // any write clears the counter and COUNTFLAG
      sync();
      cvr_ = 0;
      countflag_ = false;
      schedule();
      return;
    default:
      return;
  }
}

void SysTick::save_model(StateWriter& w) const {
  for (const bool b : {enable_, tickint_, clk_hclk_, countflag_}) w.b(b);
  w.u32(reload_);
  w.u32(cvr_);
  w.u64(base_ticks_);
  w.u64(event_);
}

void SysTick::load_model(StateReader& r) {
  bool flags[4];
  for (bool& b : flags) b = r.b();
  const std::uint32_t reload = r.u32(), cvr = r.u32();
  const std::uint64_t base_ticks = r.u64();
  const Scheduler::Handle event = r.u64();
  // Bounding both to 24 bits keeps the register range that sync() counts within.
  if (reload > 0xFFFFFF || cvr > 0xFFFFFF) r.fail("counter out of range");
  enable_ = flags[0], tickint_ = flags[1], clk_hclk_ = flags[2], countflag_ = flags[3];
  reload_ = reload;
  cvr_ = cvr;
  base_ticks_ = base_ticks;
  // Nothing is scheduled here, so the handle has to match an event in the scheduler's own restored
  // state.
  event_ = event;
}
}  // namespace sim
