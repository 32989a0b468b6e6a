// NVIC registers: enable, pending and priority views onto the core's exception state.
#include "periph/nvic.h"

#include <array>

namespace sim {

namespace {
// Translates register accesses into queries and calls on the core and keeps no interrupt state of
// its own. The set and clear registers of a pair are two views of one word: both read the same
// value, and a write goes to the core's matching set or clear call. Both handlers tell registers
// apart by offset, and what matches no named case is a priority register.
constexpr std::uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIpr = 0x300;
// Priority bytes keep bits 7:6; the others read 0 and ignore writes (no fault).
constexpr auto kRegs = [] {
  std::array<Reg, 12> r{{
      {.offset = kIser, .name = "NVIC_ISER", .bits = ~0u},
      {.offset = kIcer, .name = "NVIC_ICER", .bits = ~0u},
      {.offset = kIspr, .name = "NVIC_ISPR", .bits = ~0u},
      {.offset = kIcpr, .name = "NVIC_ICPR", .bits = ~0u},
  }};
  constexpr const char* kIprNames[8] = {"NVIC_IPR0", "NVIC_IPR1", "NVIC_IPR2", "NVIC_IPR3",
                                        "NVIC_IPR4", "NVIC_IPR5", "NVIC_IPR6", "NVIC_IPR7"};
  // Fills rows 4 to 11, four bytes apart, so the last one sits at 0x300 + 28 = 0x31C.
  for (unsigned i = 0; i < 8; ++i)
    r[4 + i] = {.offset = kIpr + 4 * i, .name = kIprNames[i], .bits = ~0u};
  return r;
}();
}  // namespace

Nvic::Nvic(Cpu& cpu, Bus& bus, const Reporter& report) : ScsDevice(kRegs, report, bus), cpu_(cpu) {}

std::uint32_t Nvic::on_read(int idx, std::uint32_t) {
  const ExceptionState& e = cpu_.exceptions();
  const std::uint32_t offset = reg(idx).offset;
  switch (offset) {
    case kIser:
    case kIcer:
      return e.enabled;
    case kIspr:
    case kIcpr:
      return e.irqs_pending();
    default: {
      // One byte per interrupt makes the byte offset the interrupt number: 0x308 covers interrupts
      // 8 to 11, the lowest in the low byte.
      const unsigned irq = kExcIrq0 + (offset - kIpr);
      // The top byte is widened to unsigned first, since 0x80 << 24 does not fit a signed int.
      return e.prio[irq] | e.prio[irq + 1] << 8 | e.prio[irq + 2] << 16 |
             static_cast<std::uint32_t>(e.prio[irq + 3]) << 24;
    }
  }
}

void Nvic::on_write(int idx, std::uint32_t, const RegWrite& w) {
  const std::uint32_t offset = reg(idx).offset, v = w.word;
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
    default: {
      const unsigned irq = kExcIrq0 + (offset - kIpr);
      for (unsigned i = 0; i < 4; ++i)
        cpu_.set_priority(irq + i, static_cast<std::uint8_t>(v >> (8 * i)));
      return;
    }
  }
}

}  // namespace sim
