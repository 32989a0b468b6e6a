// EXTI model.
#include "periph/exti.h"

#include <array>

namespace sim {
namespace {

enum : int { kImr, kEmr, kRtsr, kFtsr, kSwier, kPr };
constexpr std::uint32_t kGpioLines = 0xFFFF;

// IMR and EMR also hold the chip's internal lines (17-27), of which the unmasked ones reset to 1.
constexpr std::array<Reg, 6> kRegs{{
    {.offset = 0x00, .name = "IMR", .reset = 0x0F94'0000, .bits = 0x0FFF'FFFF},
    {.offset = 0x04, .name = "EMR", .bits = 0x0FFF'FFFF},
    {.offset = 0x08, .name = "RTSR", .bits = kGpioLines},
    {.offset = 0x0C, .name = "FTSR", .bits = kGpioLines},
    {.offset = 0x10, .name = "SWIER", .bits = kGpioLines},
    {.offset = 0x14, .name = "PR", .bits = kGpioLines, .rc_w1 = kGpioLines},
}};

}  // namespace

Exti::Exti(IrqSink& irq, const Reporter& report) : RegisterDevice(kRegs, report), irq_(irq) {}

void Exti::reset() {
  reset_registers();
  update_irqs();
}

std::uint32_t Exti::pending() const {
  return value(kPr);
}

void Exti::set_input(unsigned line, bool high, bool edges) {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << line);
  const bool was = inputs_ & bit;
  inputs_ = high ? (inputs_ | bit) : (inputs_ & ~bit);
  if (!edges || was == high) return;
  if (value(high ? kRtsr : kFtsr) & bit) trigger(bit);
}

// A selected edge or a software trigger on unmasked lines sets their pending bits.
void Exti::trigger(std::uint32_t lines) {
  const std::uint32_t hit = lines & value(kImr) & kGpioLines;
  if (!hit) return;
  value(kPr) |= hit;
  update_irqs();
}

void Exti::on_write(int idx, std::uint32_t, const RegWrite& w) {
  if (idx == kSwier) {
    // A 0 -> 1 write triggers the line; the bit stays set until its pending bit is cleared.
    trigger(value(kSwier) & ~w.old);
  } else if (idx == kPr) {
    value(kSwier) &= value(kPr);
  }
  update_irqs();
}

void Exti::update_irqs() {
  const std::uint32_t active = value(kPr) & value(kImr);
  const bool level[3] = {(active & 0x3) != 0, (active & 0xC) != 0, (active & 0xFFF0) != 0};
  constexpr unsigned kIrq[3] = {kIrq0_1, kIrq2_3, kIrq4_15};
  for (int i = 0; i < 3; ++i) {
    if (level[i] == irq_level_[i]) continue;
    irq_level_[i] = level[i];
    irq_.set_irq_line(kIrq[i], level[i]);
  }
}

void Exti::save_model(StateWriter& w) const {
  w.u16(inputs_);
  for (const bool l : irq_level_) w.b(l);
}

void Exti::load_model(StateReader& r) {
  const std::uint16_t inputs = r.u16();
  bool levels[3];
  for (bool& l : levels) l = r.b();
  inputs_ = inputs;
  for (int i = 0; i < 3; ++i) irq_level_[i] = levels[i];
}
}  // namespace sim
