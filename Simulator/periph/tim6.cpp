// TIM6 basic timer model.
#include "periph/tim6.h"

#include <array>

#include "periph/rcc.h"

namespace sim {
namespace {

enum : int { kCr1, kDier, kSr, kEgr, kCnt, kPsc, kArr };

constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3,
                        kArpe = 1u << 7, kUie = 1u << 0, kUif = 1u << 0, kUg = 1u << 0;

constexpr std::array<Reg, 7> kRegs{{
    {0x00, "CR1", 0, kCen | kUdis | kUrs | kOpm | kArpe},
    {0x0C, "DIER", 0, kUie},
    {0x10, "SR", 0, kUif, 0, kUif},
    {0x14, "EGR", 0, kUg, 0, 0, 0, kUg},
    {0x24, "CNT", 0, 0xFFFF},
    {0x28, "PSC", 0, 0xFFFF},
    {0x2C, "ARR", 0xFFFF, 0xFFFF},
}};

}  // namespace

Tim6::Tim6(Scheduler& sched, const Rcc& rcc, IrqSink& irq, const Reporter& report)
    : sched_(sched), rcc_(rcc), irq_(irq), regs_("TIM6", kRegs, report) {
  reset();
}

void Tim6::reset() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
  regs_.reset();
  psc_ = 0;
  arr_ = 0xFFFF;
  cnt_ = pc_ = 0;
  base_ = sched_.now();
  kernel_ = rcc_.enabled(Gate::Tim6) ? rcc_.tim_kernel_period() : 0;
  next_update_ = kNever;
  irq_level_ = false;
  irq_.set_irq_line(kIrq, false);
}

bool Tim6::running() const {
  return (regs_.value(kCr1) & kCen) && kernel_ != 0 && arr_ != 0;
}

void Tim6::capture() {
  if (!running()) {
    base_ = sched_.now();
    return;
  }
  const Time k = (sched_.now() - base_) / kernel_;
  base_ += k * kernel_;  // keep the phase of the kernel clock
  const std::uint64_t total = pc_ + k;
  cnt_ += static_cast<std::uint32_t>(total / (psc_ + 1u));
  pc_ = static_cast<std::uint32_t>(total % (psc_ + 1u));
}

void Tim6::catch_up() {
  capture();
  if (running() && cnt_ > limit_) {
    overflow();
  }
}

std::uint16_t Tim6::counter() const {
  if (!running()) return static_cast<std::uint16_t>(cnt_);
  const Time k = (sched_.now() - base_) / kernel_;
  const std::uint64_t c = cnt_ + (pc_ + k) / (psc_ + 1u);
  return c > limit_ ? 0 : static_cast<std::uint16_t>(c);
}

void Tim6::load_shadows() {
  psc_ = static_cast<std::uint16_t>(regs_.value(kPsc));
  arr_ = static_cast<std::uint16_t>(regs_.value(kArr));
}

// The count after the last one before the update: CNT returns to 0 and, unless updates are
// disabled, the buffered registers load and UIF rises.
void Tim6::overflow() {
  cnt_ = 0;
  pc_ = 0;
  std::uint32_t& cr1 = regs_.value(kCr1);
  if (!(cr1 & kUdis)) {
    load_shadows();
    regs_.value(kSr) |= kUif;
  }
  if (cr1 & kOpm) cr1 &= ~kCen;
  reschedule();
  update_irq();
}

void Tim6::update_event() {
  event_ = 0;
  capture();
  overflow();
}

void Tim6::reschedule() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
  next_update_ = kNever;
  if (!running()) return;
  limit_ = cnt_ <= arr_ ? arr_ : 0xFFFF;  // above ARR the counter runs on to its 16-bit wrap
  const std::uint64_t div = psc_ + 1u;
  const std::uint64_t need = (limit_ - cnt_) * div + (div - pc_);
  next_update_ = base_ + need * kernel_;
  event_ = sched_.at(next_update_, [this](Time) { update_event(); });
}

void Tim6::update_irq() {
  const bool level = (regs_.value(kSr) & kUif) && (regs_.value(kDier) & kUie);
  if (level == irq_level_) return;
  irq_level_ = level;
  irq_.set_irq_line(kIrq, level);
}

void Tim6::clock_changed() {
  const Time k = rcc_.enabled(Gate::Tim6) ? rcc_.tim_kernel_period() : 0;
  if (k == kernel_) return;
  catch_up();
  kernel_ = k;
  base_ = sched_.now();
  reschedule();
}

std::uint32_t Tim6::read(std::uint32_t offset, unsigned size) {
  if (regs_.unclocked(rcc_.enabled(Gate::Tim6), offset, false)) return 0;
  const int idx = regs_.find(offset, false);
  if (idx < 0) return 0;
  const std::uint32_t word = idx == kCnt ? counter() : regs_.word(idx);
  return RegisterFile::lanes(word, offset, size);
}

void Tim6::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (regs_.unclocked(rcc_.enabled(Gate::Tim6), offset, true)) return;
  const int idx = regs_.find(offset, true);
  if (idx < 0) return;
  catch_up();
  const bool was_running = running();
  const RegWrite w = regs_.write(idx, offset, value, size);
  switch (idx) {
    case kCr1:
      if (!(w.now & kArpe)) arr_ = static_cast<std::uint16_t>(regs_.value(kArr));
      if (!was_running) base_ = sched_.now();
      break;
    case kEgr:
      if (w.word & kUg) {
        cnt_ = pc_ = 0;
        base_ = sched_.now();
        if (!(regs_.value(kCr1) & kUdis)) {
          load_shadows();
          if (!(regs_.value(kCr1) & kUrs)) regs_.value(kSr) |= kUif;
        }
      }
      break;
    case kCnt:
      cnt_ = w.now;
      base_ = sched_.now();
      break;
    case kArr:
      if (!(regs_.value(kCr1) & kArpe)) arr_ = static_cast<std::uint16_t>(w.now);
      break;
    default:
      break;  // PSC waits for the next update; SR and DIER only change the interrupt line
  }
  if (!was_running && running()) base_ = sched_.now();
  reschedule();
  update_irq();
}

}  // namespace sim
