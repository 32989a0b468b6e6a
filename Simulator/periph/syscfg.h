// SYSCFG model: CFGR1 MEM_MODE, which maps flash or SRAM at address 0.
#pragma once

#include <cstdint>
#include <functional>

#include "periph/regmap.h"
#include "soc/mmio.h"

namespace sim {

class Rcc;

class Syscfg final : public MmioDevice {
 public:
  static constexpr std::uint32_t kBase = 0x40010000;
  static constexpr std::uint32_t kSize = 0x400;

  Syscfg(const Rcc& rcc, const Reporter& report);

  void reset();
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  bool sram_at_zero() const;
  // Fired when the alias at 0 switches between flash and SRAM (also by reset).
  void on_remap(std::function<void(bool sram_at_zero)> cb) { on_remap_ = std::move(cb); }

 private:
  void notify();

  const Rcc& rcc_;
  RegisterFile regs_;
  bool sram_at_zero_ = false;
  std::function<void(bool)> on_remap_;
};

}  // namespace sim
