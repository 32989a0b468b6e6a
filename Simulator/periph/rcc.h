// RCC model: HSI, PLL with lock delay, system clock switch, prescalers, kernel clock
// selection and the clock enables that gate every other model.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "periph/device.h"
#include "soc/scheduler.h"
#include "soc/time.h"

namespace sim {

// Bus clock gates the models ask about.
// Bus clock gates (and, through the reset registers, the reset lines) of the blocks.
enum class Gate : std::uint8_t {
  GpioA,
  GpioB,
  GpioC,
  GpioF,
  Syscfg,
  Usart1,
  Tim6,
  Pwr,
  GpioD,
  Dma,
  Crc,
  Adc,
  Tim1,
  Spi1,
  Tim15,
  Tim16,
  Tim17,
  Dbgmcu,
  Tim3,
  Tim14,
  Wwdg,
  Spi2,
  Usart2,
  I2c1,
  I2c2,
};

// What caused a chip reset, as the reset flags in CSR record it.
enum class ResetCause : std::uint8_t { Software, Watchdog };

enum class ClockSource : std::uint8_t { Hsi, Hse, Pll, None };
enum class PllSource : std::uint8_t { HsiDiv2, HsePrediv };

class Rcc final : public RegisterDevice {
 public:
  // Time from PLLON to PLLRDY (the part guarantees at most 200 us).
  static constexpr Time kPllLockTime = 100 * kTicksPerUs;
  static constexpr std::uint32_t kHsiHz = 8'000'000;

  Rcc(Scheduler& sched, const Reporter& report);

  // Back to reset values; re-applies preset_pll_running() if one was requested.
  void reset() override;

  // Derived clocks as exact periods in ticks (0 while the clock is stopped)...
  Time hclk_period() const { return hclk_; }
  Time pclk_period() const { return pclk_; }
  Time tim_kernel_period() const { return tim_kernel_; }  // 2 x PCLK when the APB divider is not 1
  Time usart1_kernel_period() const { return usart1_kernel_; }  // per CFGR3 USART1SW
  // ...and in Hz (rounded; 0 while stopped).
  std::uint32_t sysclk_hz() const { return hz(sysclk_); }
  std::uint32_t hclk_hz() const { return hz(hclk_); }
  std::uint32_t pclk_hz() const { return hz(pclk_); }
  std::uint32_t tim_kernel_hz() const { return hz(tim_kernel_); }
  std::uint32_t usart1_kernel_hz() const { return hz(usart1_kernel_); }
  ClockSource system_source() const;  // as SWS reads

  bool enabled(Gate g) const { return gate(g).on(); }
  // The enable bit behind `g`, for the device the gate clocks.
  ClockGate gate(Gate g) const;

  // Called after any change of a derived clock or of a clock enable.
  void add_listener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }
  // Called for each reset line a write to APB1RSTR/APB2RSTR/AHBRSTR sets: the block goes back
  // to its reset state (and stays there while the bit stays set).
  void on_block_reset(std::function<void(Gate)> cb) { block_reset_ = std::move(cb); }

  // Records the cause of the chip reset about to happen (CSR flag and PINRSTF: the internal
  // reset also pulls the reset pin). The flags survive reset(); only RMVF clears them.
  void note_reset(ResetCause cause);
  std::uint32_t reset_flags() const;
  // The independent watchdog turns LSI on when it starts; LSIRDY follows at once.
  void force_lsi_on();

  // Fault injection: PLLRDY never rises after PLLON.
  void set_pll_never_locks(bool on) { pll_never_locks_ = on; }
  // Starts (now and after every reset) with the PLL locked and selected as the system clock,
  // as a boot stage would leave it. Only HSI/2 can run here (no crystal on the board);
  // returns false for an impossible setting (HSE, mul outside 2..16, prediv outside 1..16).
  bool preset_pll_running(PllSource src, unsigned mul, unsigned prediv);

  static std::uint32_t hz(Time period) {
    return period ? static_cast<std::uint32_t>((kTicksPerSecond + period / 2) / period) : 0;
  }

 private:
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void save_model(StateWriter& w) const override;
  void load_model(StateReader& r) override;
  // The clock periods the registers give now (0: stopped).
  struct Clocks {
    Time sys, hclk, pclk, tim, usart1;
  };
  Clocks derived_clocks() const;
  void after_change();
  void update_sws();
  Time source_period(ClockSource s) const;
  Time pll_period() const;
  void pll_locked();

  Scheduler& sched_;
  std::vector<std::function<void()>> listeners_;
  bool pll_never_locks_ = false;
  bool pll_preset_ = false;  // preset_pll_running(): every reset starts on the PLL
  unsigned pll_preset_mul_ = 12, pll_preset_prediv_ = 1;
  Scheduler::Handle lock_event_ = 0;
  // The derived clocks' periods (0: stopped) and the enable registers, as the listeners last
  // heard of them.
  Time sysclk_ = 0, hclk_ = 0, pclk_ = 0, tim_kernel_ = 0, usart1_kernel_ = 0;
  std::uint32_t enables_[3] = {};  // AHBENR, APB2ENR, APB1ENR
  std::function<void(Gate)> block_reset_;
  bool powered_ = false;  // reset() after the first keeps the reset flags
};

}  // namespace sim
