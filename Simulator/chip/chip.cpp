// Chip wiring, reset and the run loop.
#include "chip/chip.h"

#include <algorithm>

namespace sim {

Chip::Chip() {
  // The core's system control space: SysTick from its start, the NVIC, the SCB to its end.
  systick_.place("SysTick", SysTick::kBase, SysTick::kSize);
  nvic_.place("NVIC", Nvic::kBase, Nvic::kSize);
  scb_.place("SCB", Scb::kBase, Scb::kSize);
  for (RegisterDevice* d :
       {static_cast<RegisterDevice*>(&systick_), static_cast<RegisterDevice*>(&nvic_),
        static_cast<RegisterDevice*>(&scb_)})
    bus_.map_device(d->base(), d->size(), d);
  periph_.map([this](std::uint32_t base, std::uint32_t size, MmioDevice* dev) {
    bus_.map_device(base, size, dev);
  });
  cpu_.set_cycle_period_listener([this] { systick_.clock_changed(); });
  periph_.on_clock_change([this] {
    if (const Time p = periph_.rcc().hclk_period()) cpu_.set_cycle_period(p);
  });
  periph_.on_remap([this](bool sram) { bus_.set_sram_at_zero(sram); });
  scb_.set_reset_request_handler([this] { reset(); });
}

std::vector<ElfImage> Chip::load(const std::vector<std::string>& paths) {
  return load_elf_files(bus_, paths);
}

void Chip::reset() {
  periph_.reset();
  bus_.set_sram_at_zero(periph_.syscfg().sram_at_zero());
  if (const Time p = periph_.rcc().hclk_period()) cpu_.set_cycle_period(p);
  systick_.reset();
  nvic_.reset();
  scb_.reset();
  cpu_.reset();
}

void Chip::on_access_problem(const ProblemSink& sink) {
  periph_.on_access_problem(sink);
  scs_report_.set_sink(sink);
}

void Chip::run_until(Time t) {
  paused_ = false;
  while (!stopped() && !paused_ && sched_.now() < t) {
    cpu_.run_until(std::min(t, sched_.next_time()));
    sched_.fire_due();
  }
}

void Chip::run_cycles(std::uint64_t n) {
  const std::uint64_t start = cpu_.cycles();
  const std::uint64_t target = n > ~std::uint64_t{0} - start ? ~std::uint64_t{0} : start + n;
  while (!stopped() && cpu_.cycles() < target) {
    // Recomputed each turn: the clock may change the period on the way.
    const std::uint64_t left = target - cpu_.cycles();
    const Time period = cpu_.cycle_period();
    const Time now = sched_.now();
    const Time end = std::min(kNever - 1, sat_add(now, sat_mul(left, period)));
    if (now >= end) break;
    cpu_.run_until(std::min(end, sched_.next_time()));
    sched_.fire_due();
  }
}

}  // namespace sim
