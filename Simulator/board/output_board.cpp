// The 32-channel output board: gate order, LED multiplex, switches and serial line.
#include "board/output_board.h"

#include <cstdio>

namespace sim {
namespace {

BoardSpec make_output_board() {
  using P = PortId;
  BoardSpec b;
  b.name = "output-board";
  // Gate n on the pin that bit n-1 of the gate output register drives.
  constexpr PinRef kGatePins[32] = {
      {P::A, 0}, {P::A, 1},  {P::A, 2},  {P::A, 3},  {P::A, 4},  {P::A, 5},  {P::A, 6},  {P::A, 7},
      {P::B, 8}, {P::B, 9},  {P::B, 10}, {P::B, 11}, {P::B, 12}, {P::B, 13}, {P::B, 14}, {P::B, 15},
      {P::F, 0}, {P::A, 15}, {P::A, 8},  {P::A, 11}, {P::A, 12}, {P::F, 6},  {P::F, 7},  {P::F, 1},
      {P::B, 0}, {P::B, 1},  {P::B, 2},  {P::B, 3},  {P::B, 4},  {P::B, 5},  {P::B, 6},  {P::B, 7},
  };
  for (int g = 0; g < 32; ++g) {
    char name[8];
    std::snprintf(name, sizeof name, "Gate%02d", g + 1);
    b.gates.push_back({name, kGatePins[g]});
  }
  b.led_lines = {{"LED_1__3_", {P::C, 13}}, {"LED_2__4_", {P::C, 14}}, {"LED_COM", {P::C, 15}}};
  // Anode and cathode among the lines above (PC13 0, PC14 1, PC15 2), in scan-slot order.
  b.leds = {{"LED_Ar", 2, 1}, {"LED_Noise", 2, 0}, {"LED_RTxD", 1, 2}, {"LED_Cd", 0, 2}};
  // The switches close PC13 / PC14 straight to ground. The board's documentation shows no
  // series resistor, so a closed switch is taken to be stronger than the pin's output driver:
  // the line reads low while it is held, whatever the chip drives (and that is contention).
  b.switches = {{"LED_1__3_", {P::C, 13}}, {"LED_2__4_", {P::C, 14}}};
  // The scan latches PC15 high with PC13/14 low for slots 0/1 and the reverse for slots 2/3,
  // then switches the lines to outputs only where the slot's LED is to light.
  b.slot_marks = {{P::C, 0xE000, 0x8000, 0}, {P::C, 0xE000, 0x6000, 2}};
  b.serial = {{"USART1_TX", {P::A, 9}}, {"USART1_RX", {P::A, 10}}, 16'667};
  return b;
}

}  // namespace

const BoardSpec& output_board() {
  static const BoardSpec spec = make_output_board();
  return spec;
}

}  // namespace sim
