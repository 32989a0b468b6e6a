// The benchmark programs: a chip clocked at 48 MHz with a short Thumb loop at 0x08000100.
#pragma once

#include <cstdint>
#include <vector>

#include "chip/chip.h"

namespace bench {

inline constexpr std::uint32_t kCode = 0x08000100;

// adds r1, r1, r0; eors r2, r1; lsls r3, r2, #3; subs r0, #1; bne loop
inline const std::vector<std::uint16_t> kBusyLoop = {0x1809, 0x404A, 0x00D3, 0x3801, 0xD1FA};

// ldr r2, [r1]; adds r2, #1; str r2, [r1, #4]; ldrb r3, [r1, #1]; strh r3, [r1, #8];
// push {r2, r3}; pop {r2, r3}; subs r0, #1; bne loop
inline const std::vector<std::uint16_t> kLoadStoreLoop = {0x680A, 0x3201, 0x604A, 0x784B, 0x810B,
                                                          0xB40C, 0xBC0C, 0x3801, 0xD1F6};

struct Rig {
  sim::Chip chip;
  sim::Cpu& cpu = chip.cpu();

  explicit Rig(const std::vector<std::uint16_t>& loop) {
    const std::uint32_t vectors[2] = {0x20002000, kCode | 1};
    sim::Bus& bus = chip.bus();
    bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vectors), sizeof vectors});
    bus.load(kCode, {reinterpret_cast<const std::uint8_t*>(loop.data()), loop.size() * 2});
    chip.reset();
    cpu.set_cycle_period(sim::period_of(48'000'000));  // as after the firmware's clock set-up
    cpu.set_reg(0, 0xFFFFFFFF);                        // loop counter: never reaches zero here
    cpu.set_reg(1, 0x20000100);
  }
  void run_cycles(std::uint64_t n) { chip.run_cycles(n); }
};

}  // namespace bench
