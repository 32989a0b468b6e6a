// TIM6 basic timer model.
#include "periph/tim6.h"

#include <array>

#include "periph/rcc.h"

namespace sim {
namespace {

// Holds the counter as count_ and prescaler_count_ at the time counted_at_, and derives later
// values from the kernel clocks elapsed since then. A register write first passes before_write(),
// which settles the counts under the old settings; on_write() then applies the change and rebuilds
// the update event and the interrupt line. The scheduled event leads to overflow(), which restarts
// the count and does the same rebuilding. The counter runs on active_psc_ and active_arr_, which
// can differ from the PSC and ARR registers.
enum : int { kCr1, kDier, kSr, kEgr, kCnt, kPsc, kArr };

constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3,
                        kArpe = 1u << 7, kUie = 1u << 0, kUif = 1u << 0, kUg = 1u << 0;

// The entries keep the order of the enum above, whose values index them.
constexpr std::array<Reg, 7> kRegs{{
    {.offset = 0x00, .name = "CR1", .bits = kCen | kUdis | kUrs | kOpm | kArpe},
    {.offset = 0x0C, .name = "DIER", .bits = kUie},
    {.offset = 0x10, .name = "SR", .bits = kUif, .rc_w0 = kUif},
    {.offset = 0x14, .name = "EGR", .bits = kUg, .write_only = kUg},
    {.offset = 0x24, .name = "CNT", .bits = 0xFFFF},
    {.offset = 0x28, .name = "PSC", .bits = 0xFFFF},
    {.offset = 0x2C, .name = "ARR", .reset = 0xFFFF, .bits = 0xFFFF},
}};

}  // namespace

Tim6::Tim6(Scheduler& sched, const Rcc& rcc, IrqSink& irq, const Reporter& report)
    : RegisterDevice(kRegs, report), sched_(sched), rcc_(rcc), irq_(irq) {
  sched_.on(EventKind::Tim6Update, [this](Time, const Event&) { update_event(); });
  reset();
}

void Tim6::reset() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
  reset_registers();
  active_psc_ = 0;
  active_arr_ = 0xFFFF;
  count_ = prescaler_count_ = 0;
  counted_at_ = sched_.now();
  kernel_ = clocked() ? rcc_.tim_kernel_period() : 0;
  next_update_ = kNever;
  irq_level_ = false;
  // Driven directly, because update_irq() skips the call when the level equals irq_level_, just
  // set to false.
  irq_.set_irq_line(kIrq, false);
}

bool Tim6::running() const {
  // A reload of 0 holds the counter still. The kernel_ test also guards the divisions in capture()
  // and counter().
  return (value(kCr1) & kCen) && kernel_ != 0 && active_arr_ != 0;
}

void Tim6::capture() {
  if (!running()) {
    counted_at_ = sched_.now();
    return;
  }
  const Time k = (sched_.now() - counted_at_) / kernel_;
  counted_at_ += k * kernel_;  // keep the phase of the kernel clock
  // With a prescaler of 3, 2 clocks already in and 7 elapsed, the total of 9 adds 2 counts and
  // leaves 1 clock.
  const std::uint64_t total = prescaler_count_ + k;
  count_ += static_cast<std::uint32_t>(total / (active_psc_ + 1u));
  prescaler_count_ = static_cast<std::uint32_t>(total % (active_psc_ + 1u));
}

void Tim6::catch_up() {
  capture();
  if (running() && count_ > limit_) {
    // The update is due at this instant but its event has not run; overflow() reschedules, which
    // cancels that event, so the update happens once.
    overflow();
  }
}

std::uint16_t Tim6::counter() const {
  if (!running()) return static_cast<std::uint16_t>(count_);
  const Time k = (sched_.now() - counted_at_) / kernel_;
  const std::uint64_t c = count_ + (prescaler_count_ + k) / (active_psc_ + 1u);
  // A const read cannot perform an update that is due, so it shows the 0 the counter is about to
  // take.
  return c > limit_ ? 0 : static_cast<std::uint16_t>(c);
}

// Callers zero prescaler_count_ first, which keeps it no greater than active_psc_ when a smaller
// prescaler loads.
void Tim6::load_shadows() {
  active_psc_ = static_cast<std::uint16_t>(value(kPsc));
  active_arr_ = static_cast<std::uint16_t>(value(kArr));
}

// The count after the last one before the update: CNT returns to 0 and, unless updates are
// disabled, the buffered registers load and UIF rises.
void Tim6::overflow() {
  count_ = 0;
  prescaler_count_ = 0;
  std::uint32_t& cr1 = value(kCr1);
  if (!(cr1 & kUdis)) {
    load_shadows();
    value(kSr) |= kUif;
  }
  // In one-pulse mode CEN falls before reschedule(), which then finds the counter stopped and
  // books nothing.
  if (cr1 & kOpm) cr1 &= ~kCen;
  reschedule();
  update_irq();
}

void Tim6::update_event() {
  event_ = 0;
  // Moves counted_at_ up to the update, the point from which the next one is timed.
  capture();
  overflow();
}

void Tim6::reschedule() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
  next_update_ = kNever;
  if (!running()) return;
  limit_ = count_ <= active_arr_ ? active_arr_
                                 : 0xFFFF;  // above ARR the counter runs on to its 16-bit wrap
  const std::uint64_t div = active_psc_ + 1u;
  // Full counts up to the limit, then the rest of the last one. From 0 with ARR 9 and PSC 3 this
  // is 9 * 4 + 4 = 40 clocks, or 39 if one clock has already passed.
  const std::uint64_t need = (limit_ - count_) * div + (div - prescaler_count_);
  next_update_ = counted_at_ + need * kernel_;
  event_ = sched_.at(next_update_, EventKind::Tim6Update);
}

void Tim6::update_irq() {
  const bool level = (value(kSr) & kUif) && (value(kDier) & kUie);
  if (level == irq_level_) return;
  irq_level_ = level;
  irq_.set_irq_line(kIrq, level);
}

void Tim6::clock_changed() {
  const Time k = clocked() ? rcc_.tim_kernel_period() : 0;
  if (k == kernel_) return;
  // Time up to now has to be counted with the old period before kernel_ changes.
  catch_up();
  kernel_ = k;
  counted_at_ = sched_.now();
  reschedule();
}

std::uint32_t Tim6::on_read(int idx, std::uint32_t stored) {
  return idx == kCnt ? counter() : stored;
}

bool Tim6::before_write(int, std::uint32_t) {
  catch_up();
  was_running_ = running();
  return true;
}

void Tim6::on_write(int idx, std::uint32_t, const RegWrite& w) {
  switch (idx) {
    case kCr1:
      // Without ARPE the reload is not buffered, so clearing the bit puts the ARR value to use at
      // once.
      if (!(w.now & kArpe)) active_arr_ = static_cast<std::uint16_t>(value(kArr));
      if (!was_running_) counted_at_ = sched_.now();
      break;
    case kEgr:
      if (w.word & kUg) {
        // UG restarts the count even with UDIS set; UDIS holds back the buffered registers and
        // UIF, while URS holds back UIF alone.
        count_ = prescaler_count_ = 0;
        counted_at_ = sched_.now();
        if (!(value(kCr1) & kUdis)) {
          load_shadows();
          if (!(value(kCr1) & kUrs)) value(kSr) |= kUif;
        }
      }
      break;
    case kCnt:
      // prescaler_count_ is kept, so the first count after the write may be shorter than a full
      // one.
      count_ = w.now;
      counted_at_ = sched_.now();
      break;
    case kArr:
      if (!(value(kCr1) & kArpe)) active_arr_ = static_cast<std::uint16_t>(w.now);
      break;
    default:
      break;  // PSC waits for the next update; SR and DIER only change the interrupt line
  }
  if (!was_running_ && running()) counted_at_ = sched_.now();
  reschedule();
  update_irq();
}

void Tim6::save_model(StateWriter& w) const {
  w.u64(kernel_);
  w.u16(active_psc_);
  w.u16(active_arr_);
  w.u32(count_);
  w.u32(prescaler_count_);
  w.u32(limit_);
  w.u64(counted_at_);
  w.u64(next_update_);
  w.u64(event_);
  w.b(irq_level_);
  w.b(was_running_);
}

void Tim6::load_model(StateReader& r) {
  const Time kernel = r.u64();
  const std::uint16_t psc = r.u16(), arr = r.u16();
  const std::uint32_t cnt = r.u32(), prescaler_count = r.u32(), limit = r.u32();
  const Time counted_at = r.u64(), next_update = r.u64();
  const Scheduler::Handle event = r.u64();
  const bool irq_level = r.b(), was_running = r.b();
  if (limit > 0xFFFF || prescaler_count > psc) r.fail("counter state out of range");
  // Compared with what RCC gives now, so RCC has to hold its restored state before this runs.
  if (kernel != (clocked() ? rcc_.tim_kernel_period() : 0))
    r.fail("a kernel clock other than RCC gives");
  // A later time would make the unsigned elapsed time in capture() and counter() underflow.
  if (counted_at > sched_.now()) r.fail("counter phase after the clock");
  kernel_ = kernel;
  active_psc_ = psc;
  active_arr_ = arr;
  count_ = cnt;
  prescaler_count_ = prescaler_count;
  limit_ = limit;
  counted_at_ = counted_at;
  next_update_ = next_update;
  event_ = event;
  irq_level_ = irq_level;
  was_running_ = was_running;
}
}  // namespace sim
