// The core's exception state: numbers, fixed costs, pending/active/enabled bits and priorities.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace sim {

// Exception numbers.
inline constexpr unsigned kExcNmi = 2, kExcHardFault = 3, kExcSvc = 11, kExcPendSv = 14,
                          kExcSysTick = 15, kExcIrq0 = 16;
inline constexpr unsigned kNumIrqs = 32;
inline constexpr unsigned kNumExceptions = kExcIrq0 + kNumIrqs;

// Exception timing (zero wait states). The core has one AHB-Lite port, so nothing overlaps:
// - Entry: 16 cycles from the boundary to the handler's first instruction, taken as 8 for the
//   eight-word frame (one word a cycle) and 8 for the vector read and the pipeline refill.
// - Return: 16 cycles of unstacking and refill on top of the returning BX/POP's own cycles.
// - Tail-chain: when a pending exception would preempt the context a return goes back to,
//   the core takes it on the frame already stacked: no unstack, no restack, only the vector
//   read and refill, 8 cycles after the BX/POP. (Unstack and restack would have cost 32.)
//   The choice is made as the BX/POP executes: an exception arriving during the unstacking
//   is taken after the return, as a new entry.
// - Late arrival: an exception of higher priority that arrives during an entry (or a
//   tail-chain) takes it over on the same frame; the one being entered stays pending and
//   tail-chains later. Its handler starts when the entry would have ended, but no sooner than
//   the 8 cycles of vector read and refill after the arrival (arrival during the stacking costs
//   nothing extra). Arrival at the handler's first instruction is a plain preemption. An
//   arrival between cycle edges counts at the next edge.
inline constexpr unsigned kStackingCycles = 8;
inline constexpr unsigned kVectorCycles = 8;  // vector read and pipeline refill
inline constexpr unsigned kExceptionEntryCycles = kStackingCycles + kVectorCycles;
inline constexpr unsigned kExceptionReturnCycles = 16;
inline constexpr unsigned kTailChainCycles = kVectorCycles;

// EXC_RETURN values (the LR of a handler).
inline constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;    // to handler mode, MSP
inline constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;     // to thread mode, MSP
inline constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;  // to thread mode, PSP

// Pending, active and enabled state by exception number, the interrupt request lines and the
// programmable priorities. A value type: the core owns one, the SCS devices view it.
struct ExceptionState {
  std::uint64_t pending = 0;  // latched pending bits (an IRQ line held high adds its own)
  std::uint64_t active = 0;
  std::uint32_t enabled = 0;                        // NVIC enable bits, by interrupt number
  std::uint32_t level = 0;                          // request lines from the models
  std::array<std::uint8_t, kNumExceptions> prio{};  // programmable priorities (bits 7:6)

  // Core reset: the request lines stay as the models drive them.
  void reset() { *this = ExceptionState{.level = level}; }

  // -3..-1 fixed, else 0..255 (bits 7:6 used).
  int priority(unsigned exc) const {
    switch (exc) {
      case 1:
        return -3;
      case kExcNmi:
        return -2;
      case kExcHardFault:
        return -1;
      default:
        return prio_of(exc);
    }
  }
  // Pending as software sees it: latched, or a line held high while not active.
  std::uint64_t pending_bits() const {
    return pending | ((std::uint64_t{level} << kExcIrq0) & ~active);
  }
  bool is_pending(unsigned exc) const { return (pending_bits() >> exc) & 1; }
  bool is_active(unsigned exc) const { return (active >> exc) & 1; }
  // The interrupts pending, by interrupt number (ISPR / ICPR read).
  std::uint32_t irqs_pending() const {
    return static_cast<std::uint32_t>(pending_bits() >> kExcIrq0);
  }
  // Lowest priority value among the active exceptions (256: none active).
  int active_priority() const {
    int p = 256;
    for (std::uint64_t a = active; a; a &= a - 1)
      p = std::min(p, priority(static_cast<unsigned>(std::countr_zero(a))));
    return p;
  }
  // Priority of the best pending-and-enabled exception that is not active, and its number in
  // `exc` (0 and 1000 when there is none). Ties go to the lower number.
  int best_pending(unsigned& exc) const {
    const std::uint64_t enabled_bits = (std::uint64_t{enabled} << kExcIrq0) | 0xFFFF;
    std::uint64_t cand = pending_bits() & enabled_bits & ~active;
    int best = 1000;
    exc = 0;
    for (; cand; cand &= cand - 1) {
      const auto e = static_cast<unsigned>(std::countr_zero(cand));
      const int p = priority(e);
      if (p < best) best = p, exc = e;
    }
    return best;
  }

 private:
  int prio_of(unsigned exc) const { return prio[exc] & 0xC0; }
};

}  // namespace sim
