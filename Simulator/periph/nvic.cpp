// NVIC registers: enable, pending and priority views onto the core's exception state.
#include "periph/nvic.h"

namespace sim {

namespace {
constexpr std::uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIpr = 0x300,
                        kIprEnd = 0x320;
// Priority bytes keep bits 7:6; the others read 0 and ignore writes (no fault).
constexpr Reg kRegs[] = {
    {kIser, "NVIC_ISER", 0, ~0u},       {kIcer, "NVIC_ICER", 0, ~0u},
    {kIspr, "NVIC_ISPR", 0, ~0u},       {kIcpr, "NVIC_ICPR", 0, ~0u},
    {kIpr + 0x00, "NVIC_IPR0", 0, ~0u}, {kIpr + 0x04, "NVIC_IPR1", 0, ~0u},
    {kIpr + 0x08, "NVIC_IPR2", 0, ~0u}, {kIpr + 0x0C, "NVIC_IPR3", 0, ~0u},
    {kIpr + 0x10, "NVIC_IPR4", 0, ~0u}, {kIpr + 0x14, "NVIC_IPR5", 0, ~0u},
    {kIpr + 0x18, "NVIC_IPR6", 0, ~0u}, {kIpr + 0x1C, "NVIC_IPR7", 0, ~0u},
};
}  // namespace

Nvic::Nvic(Cpu& cpu, Bus& bus, const Reporter& report)
    : cpu_(cpu), bus_(bus), regs_("NVIC", kRegs, report) {}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned size) {
  if (size != 4) {
    bus_.signal_bus_error();
    return 0;
  }
  if (regs_.find(offset, false) < 0) return 0;
  const ExceptionState& e = cpu_.exceptions();
  switch (offset) {
    case kIser:
    case kIcer:
      return e.enabled;
    case kIspr:
    case kIcpr:
      return e.irqs_pending();
    default: {
      const unsigned irq = kExcIrq0 + (offset - kIpr);
      return e.prio[irq] | e.prio[irq + 1] << 8 | e.prio[irq + 2] << 16 |
             static_cast<std::uint32_t>(e.prio[irq + 3]) << 24;
    }
  }
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (size != 4) {
    bus_.signal_bus_error();
    return;
  }
  const int idx = regs_.find(offset, true);
  if (idx < 0) return;
  const std::uint32_t v = regs_.write(idx, offset, value, size).word;
  switch (offset) {
    case kIser:
      cpu_.enable_irqs(v);
      return;
    case kIcer:
      cpu_.disable_irqs(v);
      return;
    case kIspr:
      cpu_.pend_irqs(v);
      return;
    case kIcpr:
      cpu_.unpend_irqs(v);
      return;
    default:
      if (offset >= kIpr && offset < kIprEnd) {
        const unsigned irq = kExcIrq0 + (offset - kIpr);
        for (unsigned i = 0; i < 4; ++i)
          cpu_.set_priority(irq + i, static_cast<std::uint8_t>(v >> (8 * i)));
      }
      return;
  }
}

}  // namespace sim
