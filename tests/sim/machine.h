// Test helper: a core with flash and SRAM, images loaded from the cross-built test programs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "soc/bus.h"
#include "soc/elf.h"
#include "soc/scheduler.h"

namespace simtest {

inline std::string image_path(const std::string& name) {
  return std::string(SIM_TEST_IMAGES) + "/" + name + ".elf";
}

struct Machine {
  sim::Bus bus;
  sim::Scheduler sched;
  sim::Cpu cpu{bus, sched};
  std::vector<sim::ElfImage> images;

  explicit Machine(const std::string& image = {}) {
    if (!image.empty()) images = sim::load_elf_files(bus, {image_path(image)});
  }
  std::uint32_t sym(const std::string& name) const {
    auto a = sim::find_symbol(images, name);
    if (!a) ADD_FAILURE() << "no symbol " << name;
    return a.value_or(0) & ~1u;
  }
  std::uint32_t word(std::uint32_t addr) { return bus.peek32(addr).value_or(0xDEADDEAD); }
  // Runs like boardsim --bare: until a stop or max_cycles more cycles.
  void run(std::uint64_t max_cycles = 1'000'000) {
    const std::uint64_t end_cycles = cpu.cycles() + max_cycles;
    const sim::Time end = sched.now() + max_cycles * cpu.cycle_period();
    while (cpu.stop() == sim::Stop::none && cpu.cycles() < end_cycles && sched.now() < end) {
      cpu.run_until(std::min(end, sched.next_time()));
      sched.fire_due();
    }
  }
  // Resets (SP from the vector table), then starts at `entry`.
  void start_at(const std::string& entry) {
    cpu.reset();
    cpu.set_reg(15, sym(entry));
  }
};

}  // namespace simtest
