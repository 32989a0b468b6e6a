// Spotting an exception handler that branches to itself: the core will never leave it.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

namespace sim {

inline constexpr std::uint16_t kBranchToSelf = 0xE7FE;  // B .

// With the core in exception `ipsr` about to run `opcode`: "hardfault-loop" or "handler-loop"
// when that is a branch to itself (how the firmware's fault handlers stop), else nullptr.
inline const char* handler_loop(std::uint32_t ipsr, std::uint16_t opcode) {
  if (ipsr == 0 || opcode != kBranchToSelf) return nullptr;
  return ipsr == kExcHardFault ? "hardfault-loop" : "handler-loop";
}

}  // namespace sim
