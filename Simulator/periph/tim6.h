// TIM6 basic timer model: counts at kernel clock / (PSC + 1) and schedules each update
// event exactly; CNT is computed on read.
#pragma once

#include <cstdint>

#include "periph/device.h"
#include "soc/mmio.h"
#include "soc/scheduler.h"

namespace sim {

class Rcc;

class Tim6 final : public RegisterDevice {
 public:
  static constexpr unsigned kIrq = 17;

  Tim6(Scheduler& sched, const Rcc& rcc, IrqSink& irq, const Reporter& report);

  void reset() override;

  // Re-reads the kernel clock and the clock enable from RCC; the count so far is kept.
  void clock_changed();

  std::uint16_t counter() const;
  // Time of the next update event, kNever while the counter does not run.
  Time next_update() const { return next_update_; }
  std::uint16_t active_psc() const { return active_psc_; }
  std::uint16_t active_arr() const { return active_arr_; }

 private:
  std::uint32_t on_read(int idx, std::uint32_t stored) override;
  bool before_write(int idx, std::uint32_t offset) override;
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void save_model(StateWriter& w) const override;
  void load_model(StateReader& r) override;
  void capture();   // folds the whole kernel clocks elapsed into the counts
  void catch_up();  // capture, plus an update that is due now but has not fired yet
  void reschedule();
  void update_event();  // counter passed the reload value
  void overflow();
  void load_shadows();
  void update_irq();
  bool running() const;

  Scheduler& sched_;
  const Rcc& rcc_;
  IrqSink& irq_;
  Time kernel_ = 0;                    // kernel clock period, 0 while gated
  std::uint16_t active_psc_ = 0;       // prescaler in use (PSC is buffered until an update)
  std::uint16_t active_arr_ = 0;       // auto-reload in use (buffered with ARPE)
  std::uint32_t count_ = 0;            // counter value at counted_at_
  std::uint32_t prescaler_count_ = 0;  // kernel clocks into the current count at counted_at_
  std::uint32_t limit_ = 0;            // last count before the update (ARR, or 0xFFFF above ARR)
  Time counted_at_ = 0;  // when count_ and prescaler_count_ were last brought up to date
  Time next_update_ = kNever;
  Scheduler::Handle event_ = 0;
  bool irq_level_ = false;
  bool was_running_ = false;  // running() before the write in progress
};

}  // namespace sim
