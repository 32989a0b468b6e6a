// The NVIC as a register device over the core's exception state, and the models' IRQ lines.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"
#include "periph/problem.h"
#include "periph/scs.h"
#include "soc/bus.h"
#include "soc/mmio.h"

namespace sim {

// ISER/ICER/ISPR/ICPR and IPR0-7 are views: enabling, pending and priorities live in the core
// (it decides at every boundary what to take). Word accesses only.
class Nvic final : public ScsDevice, public IrqSink {
 public:
  // From ISER to the SCB; the registers sit at 0x000..0x31C of the window.
  static constexpr std::uint32_t kBase = 0xE000E100, kSize = 0xC00;

  Nvic(Cpu& cpu, Bus& bus, const Reporter& report);

  // The state lives in the core; Cpu::reset() clears it.
  void reset() override {}
  // Interrupt request n from a peripheral model (level-sensitive).
  void set_irq_line(unsigned irq, bool level) override { cpu_.set_irq_line(irq, level); }

 private:
  std::uint32_t on_read(int idx, std::uint32_t stored) override;
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;

  Cpu& cpu_;
};

}  // namespace sim
