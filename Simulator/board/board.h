// What sits around the chip: the 32 gate outputs, the LED multiplex on PC13-PC15 and the serial
// lines, turned from pin states into named signals and board events.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "board/events.h"
#include "board/signals.h"
#include "soc/time.h"

namespace sim {

class Board {
 public:
  enum class Port : std::uint8_t { A, B, C, F };
  // What the board sees of one pin: its level and whether the chip drives it (output or
  // alternate function).
  struct Pin {
    Level level = Level::Z;
    bool driven = false;
  };
  enum Led { kAr, kNoise, kRTxD, kCd };  // in scan-slot order

  using Emit = std::function<void(const BoardEvent&)>;
  using TxWatcher = std::function<void(Level, Time)>;
  // Adds the board's signals to `signals`, in their fixed order.
  Board(Signals& signals, Emit emit);

  // The chip reports a pin whose level, drive or latch changed.
  void pin_changed(Port port, unsigned pin, Pin state, Time now);
  // Port C's output latch after a write to the port: the scan's two latch patterns (PC15 high
  // with PC13/14 low, and the reverse) start scan slots 0 and 2.
  void port_c_latch(std::uint16_t odr, Time now);
  // Who listens to the transmit line PA9 (the serial peer).
  void watch_tx(TxWatcher w) { tx_watch_ = std::move(w); }

  std::uint32_t gates() const { return gates_; }  // bit n-1 = Gate n high
  std::uint64_t gate_steps() const { return gate_steps_; }
  bool led_shown(int slot) const { return slot >= 0 && slot < 4 && shown_[slot]; }
  bool led_conducting(int slot) const { return slot >= 0 && slot < 4 && conducting_[slot]; }

  // Gate number (1..32) on a pin, 0 when the pin carries no gate.
  static int gate_on(Port port, unsigned pin);

  static constexpr const char* kLedNames[4] = {"LED_Ar", "LED_Noise", "LED_RTxD", "LED_Cd"};

 private:
  void update_leds(Time now);
  void enter_slot(int slot, Time now);

  Signals& signals_;
  Emit emit_;
  TxWatcher tx_watch_;

  SignalId gate_sig_[32];
  SignalId line_sig_[3];  // PC13, PC14, PC15
  SignalId led_sig_[4];
  SignalId tx_sig_, rx_sig_;

  std::uint32_t gates_ = 0;
  std::uint64_t gate_steps_ = 0;

  std::array<Pin, 3> lines_{};  // PC13, PC14, PC15
  unsigned latch_ = 0;          // PC15..PC13 latch bits
  std::array<bool, 4> conducting_{};
  // Scan-slot bookkeeping: the slot the scan is in (-1 before the first latch write), whether
  // each LED conducted in its current slot, and what each showed in its last finished slot.
  int slot_ = -1;
  std::array<bool, 4> lit_in_slot_{};
  std::array<bool, 4> shown_{};
};

}  // namespace sim
