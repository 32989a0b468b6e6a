// Chip wiring, reset and the run loop.
#include "chip/chip.h"

#include <algorithm>

namespace sim {

Chip::Chip() {
  bus_.map_device(SysTick::kBase, SysTick::kSize, &systick_);
  bus_.map_device(Nvic::kBase, Nvic::kSize, &nvic_);
  bus_.map_device(Scb::kBase, Scb::kSize, &scb_);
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
  while (!stopped() && sched_.now() < t) {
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
    const Time end = left >= (kNever - 1 - now) / period ? kNever - 1 : now + left * period;
    if (now >= end) break;
    cpu_.run_until(std::min(end, sched_.next_time()));
    sched_.fire_due();
  }
}

}  // namespace sim
