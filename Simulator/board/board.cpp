// Board model: gate pins, LED conduction and shown state per scan slot, serial line signals.
#include "board/board.h"

#include <cstdio>
#include <string>

namespace sim {
namespace {

// Gate n-1's pin, as the gate output register maps bit n-1.
struct GatePin {
  Board::Port port;
  unsigned pin;
};
constexpr GatePin kGatePins[32] = {
    {Board::Port::A, 0},  {Board::Port::A, 1},  {Board::Port::A, 2},  {Board::Port::A, 3},
    {Board::Port::A, 4},  {Board::Port::A, 5},  {Board::Port::A, 6},  {Board::Port::A, 7},
    {Board::Port::B, 8},  {Board::Port::B, 9},  {Board::Port::B, 10}, {Board::Port::B, 11},
    {Board::Port::B, 12}, {Board::Port::B, 13}, {Board::Port::B, 14}, {Board::Port::B, 15},
    {Board::Port::F, 0},  {Board::Port::A, 15}, {Board::Port::A, 8},  {Board::Port::A, 11},
    {Board::Port::A, 12}, {Board::Port::F, 6},  {Board::Port::F, 7},  {Board::Port::F, 1},
    {Board::Port::B, 0},  {Board::Port::B, 1},  {Board::Port::B, 2},  {Board::Port::B, 3},
    {Board::Port::B, 4},  {Board::Port::B, 5},  {Board::Port::B, 6},  {Board::Port::B, 7},
};

// Each LED's anode and cathode among PC13 (0), PC14 (1), PC15 (2).
struct LedPins {
  int anode, cathode;
};
constexpr LedPins kLedPins[4] = {{2, 1}, {2, 0}, {1, 2}, {0, 2}};

}  // namespace

int Board::gate_on(Port port, unsigned pin) {
  for (int g = 0; g < 32; ++g)
    if (kGatePins[g].port == port && kGatePins[g].pin == pin) return g + 1;
  return 0;
}

Board::Board(Signals& signals, Emit emit) : signals_(signals), emit_(std::move(emit)) {
  for (int g = 0; g < 32; ++g) {
    char name[8];
    std::snprintf(name, sizeof name, "Gate%02d", g + 1);
    gate_sig_[g] = signals_.add(name, Level::Z);
  }
  line_sig_[0] = signals_.add("LED_1__3_", Level::Z);
  line_sig_[1] = signals_.add("LED_2__4_", Level::Z);
  line_sig_[2] = signals_.add("LED_COM", Level::Z);
  for (int l = 0; l < 4; ++l) led_sig_[l] = signals_.add(kLedNames[l], Level::Low);
  tx_sig_ = signals_.add("USART1_TX", Level::Z);
  rx_sig_ = signals_.add("USART1_RX", Level::Z);
}

void Board::pin_changed(Port port, unsigned pin, Pin state, Time now) {
  if (const int g = gate_on(port, pin)) {
    const std::uint32_t bit = 1u << (g - 1);
    const bool high = state.level == Level::High;
    signals_.set(gate_sig_[g - 1], state.level, now);
    if (high != ((gates_ & bit) != 0)) {
      gates_ ^= bit;
      if (high) ++gate_steps_;
      emit_(BoardEvent{BoardEvent::Kind::Gate, now, signals_.name(gate_sig_[g - 1]), high ? 1 : 0,
                       0, ""});
    }
    return;
  }
  if (port == Port::C && pin >= 13 && pin <= 15) {
    const unsigned i = pin - 13;
    lines_[i] = state;
    signals_.set(line_sig_[i], state.level, now);
    update_leds(now);
    return;
  }
  if (port == Port::A && pin == 9) {
    signals_.set(tx_sig_, state.level, now);
    if (tx_watch_) tx_watch_(state.level, now);
  } else if (port == Port::A && pin == 10) {
    signals_.set(rx_sig_, state.level, now);
  }
}

void Board::port_c_latch(std::uint16_t odr, Time now) {
  const unsigned latch = (odr >> 13) & 7;
  if (latch == latch_) return;
  latch_ = latch;
  if (latch == 0b100)
    enter_slot(0, now);
  else if (latch == 0b011)
    enter_slot(2, now);
}

void Board::update_leds(Time now) {
  for (int l = 0; l < 4; ++l) {
    const Pin& a = lines_[kLedPins[l].anode];
    const Pin& c = lines_[kLedPins[l].cathode];
    const bool on = a.driven && a.level == Level::High && c.driven && c.level == Level::Low;
    if (on == conducting_[l]) continue;
    conducting_[l] = on;
    signals_.set(led_sig_[l], on ? Level::High : Level::Low, now);
    if (on) {
      // Only the LED of the running slot can conduct (each has its own pin pair), so its
      // conduction also tells which slot the scan is in.
      if (slot_ != l) enter_slot(l, now);
      lit_in_slot_[l] = true;
      if (!shown_[l]) {
        shown_[l] = true;
        emit_(BoardEvent{BoardEvent::Kind::Led, now, kLedNames[l], 1, 0, ""});
      }
    }
  }
}

void Board::enter_slot(int slot, Time now) {
  if (slot_ < 0) {
    slot_ = slot;
    return;
  }
  // Close every slot from the current one up to (not including) the new one. A slot closes
  // dark when its LED never conducted there; lit slots were reported when the LED came on.
  int s = slot_;
  do {
    if (!lit_in_slot_[s] && shown_[s]) {
      shown_[s] = false;
      emit_(BoardEvent{BoardEvent::Kind::Led, now, kLedNames[s], 0, 0, ""});
    }
    lit_in_slot_[s] = false;
    s = (s + 1) & 3;
  } while (s != slot);
  slot_ = slot;
}

}  // namespace sim
