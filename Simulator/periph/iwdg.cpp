// Independent watchdog model.
#include "periph/iwdg.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "periph/rcc.h"

namespace sim {
namespace {

// Models the down-counter without counting: a reload records the time, the tick length and the
// reload value, and schedules one event for the moment the count would reach 0. The current count
// is worked back from those three values when someone asks. Keys written to KR drive it all: the
// start and refresh keys lead to a reload, and the unlock key opens PR, RLR and WINR. Reset and
// reload cancel the pending event first, so an outdated expiry cannot fire.
enum : int { kKr, kPr, kRlr, kSr, kWinr };
constexpr std::uint32_t kStart = 0xCCCC, kRefresh = 0xAAAA, kUnlock = 0x5555;

// PR, RLR and WINR updates take effect at once here, so SR's update flags read 0.
constexpr std::array<Reg, 5> kRegs{{
    {.offset = 0x00, .name = "KR", .bits = 0xFFFF, .write_only = 0xFFFF},
    {.offset = 0x04, .name = "PR", .bits = 0x7},
    {.offset = 0x08, .name = "RLR", .reset = 0xFFF, .bits = 0xFFF},
    {.offset = 0x0C, .name = "SR", .bits = 0x7, .read_only = 0x7},
    {.offset = 0x10, .name = "WINR", .reset = 0xFFF, .bits = 0xFFF},
}};

}  // namespace

Iwdg::Iwdg(Scheduler& sched, Rcc& rcc, const Reporter& report)
    : RegisterDevice(kRegs, report), sched_(sched), rcc_(rcc) {
  sched_.on(EventKind::IwdgExpiry, [this](Time, const Event&) {
    // The event has fired, so its handle is dropped before the callback, which may lead to reset()
    // and its cancel.
    expiry_ = 0;
    if (on_timeout_) on_timeout_();
  });
}

void Iwdg::reset() {
  if (expiry_) sched_.cancel(expiry_);
  expiry_ = 0;
  running_ = false;
  unlocked_ = false;
  reset_registers();
}

// One count of the prescaled LSI: 4 << PR periods, /256 for PR 6 and 7.
Time Iwdg::tick() const {
  // PR 3 gives 4 << 3 = 32 LSI periods of 25 us, a tick of 800 us.
  return kLsiPeriod * (4u << std::min<std::uint32_t>(value(kPr), 6));
}

Time Iwdg::timeout() const {
  return tick() * value(kRlr);
}

std::uint32_t Iwdg::counter() const {
  if (!running_) return value(kRlr);
  // Whole ticks since the reload, rounded down: with a count of 4095, 10.7 ticks leave 4085. The
  // recorded tick is used because PR may have been written since.
  const Time gone = (sched_.now() - reloaded_at_) / tick_at_reload_;
  return gone >= count_at_reload_ ? 0 : count_at_reload_ - static_cast<std::uint32_t>(gone);
}

void Iwdg::reload() {
  if (expiry_) sched_.cancel(expiry_);
  reloaded_at_ = sched_.now();
  // Tick and count are copied, so a later PR or RLR write acts only from the next reload.
  tick_at_reload_ = tick();
  count_at_reload_ = value(kRlr);
  expiry_ = sched_.after(tick_at_reload_ * count_at_reload_, EventKind::IwdgExpiry);
}

bool Iwdg::before_write(int idx, std::uint32_t offset) {
  if ((idx != kPr && idx != kRlr && idx != kWinr) || unlocked_) return true;
  report(offset, true,
         std::string(reg(idx).name) + " written without the 0x5555 key in KR; ignored");
  return false;
}

void Iwdg::on_write(int idx, std::uint32_t offset, const RegWrite& w) {
  if (idx == kWinr && value(kWinr) != 0xFFF)
    report(offset, true, "not modelled: IWDG window (WINR); refreshes are never early");
  if (idx != kKr) return;
  const std::uint32_t key = w.word & 0xFFFF;
  // Any key other than the unlock key locks PR and RLR again.
  unlocked_ = key == kUnlock;
  if (key == kStart) {
    rcc_.force_lsi_on();
    running_ = true;
    reload();
  } else if (key == kRefresh) {
    // Before the start key a refresh only locks the registers again.
    if (running_) reload();
  } else if (key != kUnlock) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "KR: 0x%04X is no key (0xCCCC, 0xAAAA, 0x5555); ignored",
                  static_cast<unsigned>(key));
    report(offset, true, buf);
  }
}

void Iwdg::save_model(StateWriter& w) const {
  w.u64(expiry_);
  w.b(running_);
  w.b(unlocked_);
  w.u64(reloaded_at_);
  w.u64(tick_at_reload_);
  w.u32(count_at_reload_);
}

void Iwdg::load_model(StateReader& r) {
  const Scheduler::Handle expiry = r.u64();
  const bool running = r.b(), unlocked = r.b();
  const Time reloaded_at = r.u64(), tick = r.u64();
  const std::uint32_t count = r.u32();
  // Checked before any member is set; counter() divides by the tick.
  if (running && (tick == 0 || reloaded_at > sched_.now()))
    r.fail("a running counter without a tick or reloaded after the clock");
  expiry_ = expiry;
  running_ = running;
  unlocked_ = unlocked;
  reloaded_at_ = reloaded_at;
  tick_at_reload_ = tick;
  count_at_reload_ = count;
}
}  // namespace sim
