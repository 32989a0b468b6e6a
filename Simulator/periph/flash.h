// FLASH interface model: the ACR register (wait states, prefetch) and the latency check.
#pragma once

#include <cstdint>

#include "periph/regmap.h"
#include "soc/mmio.h"

namespace sim {

class Rcc;

class Flash final : public MmioDevice {
 public:
  static constexpr std::uint32_t kBase = 0x40022000;
  static constexpr std::uint32_t kSize = 0x400;
  static constexpr std::uint32_t kZeroWaitMaxHz = 24'000'000;

  Flash(const Rcc& rcc, const Reporter& report);

  void reset();
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  unsigned wait_states() const;
  bool prefetch_enabled() const;
  // Reports a system clock above 24 MHz with zero wait states; call after clock changes.
  void check_latency();
  // Sets LATENCY directly, as a boot stage would have left it.
  void preset_latency(unsigned ws);

 private:
  const Rcc& rcc_;
  RegisterFile regs_;
  bool reported_ = false;  // one report per offending configuration
};

}  // namespace sim
