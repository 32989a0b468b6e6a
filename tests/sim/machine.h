// Test helper: a chip (core, SCS, peripherals) with images loaded from the cross-built programs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/chip.h"

namespace simtest {

inline std::string image_path(const std::string& name) {
  return std::string(SIM_TEST_IMAGES) + "/" + name + ".elf";
}

struct Machine {
  sim::Chip chip;
  sim::Bus& bus = chip.bus();
  sim::Scheduler& sched = chip.scheduler();
  sim::Cpu& cpu = chip.cpu();
  std::vector<sim::ElfImage> images;

  explicit Machine(const std::string& image = {}) {
    if (!image.empty()) images = chip.load({image_path(image)});
  }
  std::uint32_t sym(const std::string& name) const {
    auto a = sim::find_symbol(images, name);
    if (!a) ADD_FAILURE() << "no symbol " << name;
    return a.value_or(0) & ~1u;
  }
  std::uint32_t word(std::uint32_t addr) { return bus.peek32(addr).value_or(0xDEADDEAD); }
  // Runs like boardsim --bare: until a stop or max_cycles more cycles.
  void run(std::uint64_t max_cycles = 1'000'000) { chip.run_cycles(max_cycles); }
  // Resets (SP from the vector table), then starts at `entry`.
  void start_at(const std::string& entry) {
    chip.reset();
    cpu.set_reg(15, sym(entry));
  }
};

}  // namespace simtest
