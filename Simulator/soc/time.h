// The simulator's time of record: integer ticks fine enough that every clock the chip can
// derive from its 8 MHz oscillator has a whole number of ticks per period, so nothing drifts.
#pragma once

#include <cstdint>

namespace sim {

using Time = std::uint64_t;

// 8 MHz x 360360: every PLL output 4 MHz x m (m = 2..16, lcm(1..16) = 720720) and every
// power-of-two division of it or of HSI has an integral period. 2^64 ticks last 74 days.
inline constexpr Time kTicksPerSecond = 2'882'880'000'000ULL;
inline constexpr Time kTicksPerMs = kTicksPerSecond / 1000;
inline constexpr Time kTicksPerUs = kTicksPerSecond / 1'000'000;
inline constexpr Time kNever = ~Time{0};

static_assert(kTicksPerSecond % 48'000'000 == 0 && kTicksPerSecond % 8'000'000 == 0);

// Period of a clock in ticks; exact for the clocks above, rounded to nearest otherwise
// (an external peer's baud rate, say).
constexpr Time period_of(std::uint64_t hz) {
  return (kTicksPerSecond + hz / 2) / hz;
}

// Saturating arithmetic for run ends and budgets: a result past the clock's range is kNever
// instead of a wrapped, early time. div_up rounds up without the overflow of a + b - 1.
constexpr Time sat_add(Time a, Time b) {
  return a > kNever - b ? kNever : a + b;
}
constexpr Time sat_mul(Time a, Time b) {
  return b != 0 && a > kNever / b ? kNever : a * b;
}
constexpr std::uint64_t div_up(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

// Nanoseconds for waveforms and logs (2 882.88 ticks per ns): to_ns rounds down, from_ns
// up, so from_ns gives the first tick of that nanosecond and to_ns(from_ns(n)) == n.
constexpr std::uint64_t to_ns(Time t) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(t) * 1000) /
                                    (kTicksPerSecond / 1'000'000));
}
constexpr Time from_ns(std::uint64_t ns) {
  return static_cast<Time>(
      (static_cast<unsigned __int128>(ns) * (kTicksPerSecond / 1'000'000) + 999) / 1000);
}

}  // namespace sim
