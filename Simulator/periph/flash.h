// FLASH interface model: the ACR register (wait states, prefetch) and the latency check.
#pragma once

#include <cstdint>
#include <optional>

#include "periph/device.h"

namespace sim {

class Rcc;

class Flash final : public RegisterDevice {
 public:
  static constexpr std::uint32_t kZeroWaitMaxHz = 24'000'000;

  Flash(const Rcc& rcc, const Reporter& report);

  // Back to reset values, then the latency a boot stage leaves (keep_latency()) if any.
  void reset() override;

  unsigned wait_states() const;
  bool prefetch_enabled() const;
  // Reports a system clock above 24 MHz with zero wait states; call after clock changes.
  void check_latency();
  // Sets LATENCY directly, as a boot stage would have left it.
  void preset_latency(unsigned ws);
  // Makes every later reset() leave LATENCY at `ws`.
  void keep_latency(unsigned ws) { kept_ws_ = ws; }

 private:
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;

  const Rcc& rcc_;
  bool reported_ = false;  // one report per offending configuration
  std::optional<unsigned> kept_ws_;
};

}  // namespace sim
