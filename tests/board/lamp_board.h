// A second board for the tests: one gate, one LED between two port A lines, one button, the
// serial line on PB6/PB7.
#pragma once

#include "board/board_spec.h"

namespace sim::testing_boards {

inline BoardSpec lamp_board() {
  using P = Port;
  BoardSpec b;
  b.name = "lamp";
  b.gates = {{"Relay", {P::B, 3}}};
  b.led_lines = {{"LampA", {P::A, 1}}, {"LampK", {P::A, 2}}};
  b.leds = {{"Lamp", 0, 1}};
  b.switches = {{"BUTTON", {P::A, 5}}};
  // Each refresh latches PA1 high and PA2 low: the lamp's one slot starts again.
  b.slot_marks = {{P::A, 0x0006, 0x0002, 0}};
  b.serial = {{"TXD", {P::B, 6}}, {"RXD", {P::B, 7}}, 16'667};
  return b;
}

}  // namespace sim::testing_boards
