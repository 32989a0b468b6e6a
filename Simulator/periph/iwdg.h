// Independent watchdog: KR keys, prescaler and reload registers behind the 0x5555 unlock, and
// the down-counter on the 40 kHz LSI whose run-out resets the whole chip.
#pragma once

#include <cstdint>
#include <functional>

#include "periph/device.h"
#include "soc/scheduler.h"
#include "soc/time.h"

namespace sim {

class Rcc;

class Iwdg final : public RegisterDevice {
 public:
  static constexpr std::uint32_t kLsiHz = 40'000;
  static constexpr Time kLsiPeriod = kTicksPerSecond / kLsiHz;

  Iwdg(Scheduler& sched, Rcc& rcc, const Reporter& report);

  // Stops the counter (only a reset does) and puts the registers back.
  void reset() override;
  // Called when the counter reaches 0; the chip then resets.
  void on_timeout(std::function<void()> cb) { on_timeout_ = std::move(cb); }

  bool running() const { return running_; }
  // The counter's value now (the reload value while stopped).
  std::uint32_t counter() const;
  // Time from a reload to the reset with the current PR and RLR.
  Time timeout() const;

 private:
  bool before_write(int idx, std::uint32_t offset) override;
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void save_model(StateWriter& w) const override;
  void load_model(StateReader& r) override;
  void reload();
  Time tick() const;

  Scheduler& sched_;
  Rcc& rcc_;
  std::function<void()> on_timeout_;
  Scheduler::Handle expiry_ = 0;
  bool running_ = false;
  bool unlocked_ = false;  // 0x5555 written: PR and RLR accept writes
  Time reloaded_at_ = 0;
  Time tick_at_reload_ = 0;
  std::uint32_t count_at_reload_ = 0;
};

}  // namespace sim
