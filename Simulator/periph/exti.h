// EXTI controller, lines 0-15 from the GPIO pins: edge detection per RTSR/FTSR, software
// triggers, the pending register and the three interrupt lines into the NVIC. Events (EMR)
// are stored; nothing waits for them here.
#pragma once

#include <cstdint>

#include "periph/device.h"
#include "soc/mmio.h"

namespace sim {

class Exti final : public RegisterDevice {
 public:
  // NVIC interrupt numbers of the line groups 0-1, 2-3 and 4-15.
  static constexpr unsigned kIrq0_1 = 5, kIrq2_3 = 6, kIrq4_15 = 7;
  static constexpr unsigned kLines = 16;

  Exti(IrqSink& irq, const Reporter& report);

  void reset() override;
  // The level on GPIO line `line` as its selected port's pin reads it. With `edges` false the
  // input only takes the new level (a change of routing): no edge is detected.
  void set_input(unsigned line, bool high, bool edges = true);
  std::uint32_t pending() const;

 private:
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void save_model(StateWriter& w) const override;
  void load_model(StateReader& r) override;
  void trigger(std::uint32_t lines);
  void update_irqs();

  IrqSink& irq_;
  std::uint16_t inputs_ = 0;
  bool irq_level_[3] = {};
};

}  // namespace sim
