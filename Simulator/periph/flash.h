// FLASH interface model: ACR (wait states, prefetch) and the latency check; the KEYR unlock
// sequence for CR, status and option byte registers (programming itself is not modelled).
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
  bool locked() const;  // CR LOCK

 private:
  bool before_write(int idx, std::uint32_t offset) override;
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void save_model(StateWriter& w) const override;
  void load_model(StateReader& r) override;

  const Rcc& rcc_;
  bool latency_reported_ = false;  // one report per offending configuration
  std::optional<unsigned> kept_ws_;
  unsigned key_step_ = 0;    // KEYR keys accepted so far
  bool key_barred_ = false;  // a wrong key: no unlock until reset
};

}  // namespace sim
