// Logic level of a pin, shared by the pin models and the board's wires and signals.
#pragma once

#include <cstdint>

namespace sim {

// Floating (nothing drives it, no pull) is Z on the board's wires and in traces; IDR reads it
// as 0.
enum class Level : std::uint8_t { Low, High, Floating, Z = Floating };

// As traces write it: '0', '1' or 'z'.
constexpr char level_char(Level l) {
  return l == Level::Low ? '0' : l == Level::High ? '1' : 'z';
}

}  // namespace sim
