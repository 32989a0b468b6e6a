// SysTick: the core's 24-bit down-counter as a register device, computed lazily from the cycle
// count.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"
#include "periph/problem.h"
#include "periph/scs.h"
#include "soc/bus.h"
#include "soc/mmio.h"
#include "soc/scheduler.h"

namespace sim {

// The counter value is a function of the core's cycle count; only its 1 -> 0 steps are
// scheduler events (nothing ticks per cycle). Word accesses only, as on the core.
class SysTick final : public ScsDevice {
 public:
  // The window covers the SCS from its start to the NVIC; the registers sit at 0x10..0x1C.
  static constexpr std::uint32_t kBase = 0xE000E000, kSize = 0x100;

  SysTick(Cpu& cpu, Scheduler& sched, Bus& bus, const Reporter& report);
  ~SysTick() override;
  SysTick(const SysTick&) = delete;
  SysTick& operator=(const SysTick&) = delete;

  void reset() override;
  // The core's cycle period changed: the next wrap moves.
  void clock_changed() { schedule(); }

 private:
  std::uint32_t on_read(int idx, std::uint32_t stored) override;
  std::uint32_t on_peek(int idx, std::uint32_t stored) override;
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void save_model(StateWriter& w) const override;
  void load_model(StateReader& r) override;

  std::uint64_t ticks(std::uint64_t cycles) const { return clk_hclk_ ? cycles : cycles >> 3; }
  void sync();
  void schedule();

  Cpu& cpu_;
  Scheduler& sched_;
  bool enable_ = false, tickint_ = false, clk_hclk_ = false, countflag_ = false;
  std::uint32_t reload_ = 0;
  std::uint32_t cvr_ = 0;         // value at base_ticks_
  std::uint64_t base_ticks_ = 0;  // SysTick clock count when cvr_ was current
  Scheduler::Handle event_ = 0;
};

}  // namespace sim
