// SYSCFG model: CFGR1 MEM_MODE, which maps flash or SRAM at address 0.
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
  // Fired when the alias at 0 switches between flash and SRAM (also by reset).
  void on_remap(std::function<void(bool sram_at_zero)> cb) { on_remap_ = std::move(cb); }

 private:
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void notify();

  bool sram_at_zero_ = false;
  std::function<void(bool)> on_remap_;
};

}  // namespace sim
