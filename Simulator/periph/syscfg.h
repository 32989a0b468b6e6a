// SYSCFG model: CFGR1 MEM_MODE, which maps flash or SRAM at address 0; EXTICR1-4, the port
// each EXTI line listens to; CFGR2 (its lock and parity bits stored).
#pragma once

#include <cstdint>
#include <functional>

#include "periph/device.h"

namespace sim {

class Syscfg final : public RegisterDevice {
 public:
  explicit Syscfg(const Reporter& report);

  void reset() override;

  bool sram_at_zero() const;
  // The port code EXTI line `line` (0..15) takes its input from: A 0, B 1, C 2, D 3, F 5.
  unsigned exti_port(unsigned line) const;
  // Fired after a write to EXTICR1-4 or a reset (the lines may listen elsewhere now).
  void on_exti_route(std::function<void()> cb) { on_route_ = std::move(cb); }
  // Fired when the alias at 0 switches between flash and SRAM (also by reset).
  void on_remap(std::function<void(bool sram_at_zero)> cb) { on_remap_ = std::move(cb); }

 private:
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void save_model(StateWriter& w) const override;
  void load_model(StateReader& r) override;
  void notify();

  bool sram_at_zero_ = false;
  std::function<void(bool)> on_remap_;
  std::function<void()> on_route_;
};

}  // namespace sim
