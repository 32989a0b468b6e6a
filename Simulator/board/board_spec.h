// A board described as data: which chip pins carry its gates, LED lines, switches and serial
// line, under which signal names, and how its LED scan marks its slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "periph/gpio.h"

namespace sim {

struct PinRef {
  Port port;
  std::uint8_t pin;  // 0..15
  bool operator==(const PinRef&) const = default;
};

// "PC13" for port C pin 13.
std::string pin_name(PinRef p);
// The pin a name such as "PC13" or "pa9" denotes; nullopt for anything else.
std::optional<PinRef> parse_pin(std::string_view name);

struct BoardSpec {
  static constexpr std::size_t kMaxGates = 64;  // Board::gates() has a bit per gate
  // A wire between a chip pin and the board, traced under `name`.
  struct Wire {
    std::string name;
    PinRef pin;
  };
  // An LED between two of the LED lines (indexes into led_lines). It conducts while its anode
  // line drives high and its cathode line drives low.
  struct Led {
    std::string name;
    unsigned anode, cathode;
  };
  // A switch to ground on an input pin, held by label or by pin name.
  struct Switch {
    std::string label;
    PinRef pin;
  };
  // The scan enters `slot` when the output latch of `port`, masked, becomes `value`. It marks
  // slots whose LED may stay dark, where no conduction would tell where the scan is.
  struct SlotMark {
    Port port;
    std::uint16_t mask, value;
    unsigned slot;
  };
  struct Serial {
    Wire tx, rx;         // the chip's transmit and receive pins
    std::uint32_t baud;  // kMinBaud..kMaxBaud
  };
  static constexpr std::uint32_t kMinBaud = 300;
  static constexpr std::uint32_t kMaxBaud = 6'000'000;  // USART1 at 48 MHz, 8x oversampling

  std::string name;
  std::vector<Wire> gates;      // gate n is gates[n-1]; 1 to kMaxGates
  std::vector<Wire> led_lines;  // the pins the LEDs hang between
  std::vector<Led> leds;        // in scan-slot order: LED k lights in slot k
  std::vector<Switch> switches;
  std::vector<SlotMark> slot_marks;
  Serial serial;
};

// Throws std::invalid_argument naming the board and what is wrong: a pin out of range or used
// twice, an LED on a missing line, a slot without an LED, no gate or more than 64, a name used
// twice, serial pins USART1 cannot reach (TX on PA9 or PB6, RX on PA10 or PB7), a rate out of
// range.
void check(const BoardSpec& spec);

// A board from a board file (JSON; the schema is docs/board-file.md). Throws
// std::invalid_argument naming the file, the field and the value (or the file and why it
// cannot be read); the result has passed check().
BoardSpec read_board_file(const std::string& path);
// The same from text; `origin` names it in errors.
BoardSpec parse_board_json(std::string_view text, const std::string& origin);

}  // namespace sim
