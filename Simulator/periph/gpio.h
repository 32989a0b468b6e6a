// GPIO port model (A, B, C, F): registers, and per-pin level resolution from the chip's
// drive, the board's external drive and the pull resistors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "periph/device.h"
#include "periph/level.h"

namespace sim {

enum class Port : std::uint8_t { A, B, C, F };
inline constexpr unsigned kPortCount = 4;

enum class PinMode : std::uint8_t { Input, Output, Alternate, Analog };
enum class Pull : std::uint8_t { None, Up, Down };
// What the board does to a pin. A switch to ground is a closed contact with no series resistor:
// it beats the pull and the chip's output driver too. DrivenHigh/DrivenLow are a peer's
// push-pull output: they beat the pull and lose to the chip's output. Where the chip drives
// against either, the pin is in contention (the board reports it).
enum class External : std::uint8_t { None, SwitchToGround, DrivenHigh, DrivenLow };

// Everything that acts on one pin. `chip` is the level the chip itself drives: High/Low for
// a push-pull output (or alternate function with a level from its peripheral), Low for an
// open-drain output at 0, Floating when the chip drives nothing.
struct PinDrive {
  PinMode mode = PinMode::Input;
  std::uint8_t af = 0;  // alternate function number AFRL/AFRH select
  bool open_drain = false;
  Level chip = Level::Floating;
  Pull pull = Pull::None;
  External external = External::None;
  bool operator==(const PinDrive&) const = default;
};

// The level a pin settles at under everything that acts on it.
Level resolve_level(const PinDrive& d);
// The chip drives the pin against what the board holds it at.
bool in_contention(const PinDrive& d);

class Gpio final : public RegisterDevice {
 public:
  using Listener = std::function<void(unsigned pin, Level level, const PinDrive& drive)>;
  using LatchListener = std::function<void(std::uint16_t odr)>;

  Gpio(Port port, const Reporter& report);

  // Registers back to reset values; the board's external drive and the peripherals' AF
  // levels stay (they are not part of the port).
  void reset() override;

  void set_external(unsigned pin, External e);
  // The level a peripheral supplies to `pin` in alternate-function mode. With `af` >= 0 it
  // reaches the pin only while AFRL/AFRH selects that function number.
  void set_af_output(unsigned pin, Level level, int af = -1);

  Level level(unsigned pin) const { return levels_[pin]; }
  PinDrive drive(unsigned pin) const { return drives_[pin]; }
  // IDR as the core reads it: 1 for High; Low, Floating and analog-mode pins read 0.
  std::uint16_t idr() const { return idr_; }
  // Fired only when a pin's resolved level or its drive changes.
  void set_listener(Listener l) { listener_ = std::move(l); }
  // Fired after a write (ODR, BSRR, BRR) or a reset changed the output latch, with its new
  // value; the pins may not show it (inputs, alternate functions).
  void set_latch_listener(LatchListener l) { latch_listener_ = std::move(l); }

  Port port() const { return port_; }

 private:
  std::uint32_t on_read(int idx, std::uint32_t stored) override;
  bool before_write(int idx, std::uint32_t offset) override;
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void save_model(StateWriter& w) const override;
  void load_model(StateReader& r) override;
  void resolve(std::uint16_t pins = 0xFFFF);
  PinDrive drive_of(unsigned pin) const;
  bool locked(unsigned pin) const;

  Port port_;
  std::array<External, 16> external_{};
  std::array<Level, 16> af_level_{};
  std::array<int, 16> af_select_{};
  std::array<Level, 16> levels_{};
  std::array<PinDrive, 16> drives_{};
  std::uint16_t idr_ = 0;
  std::uint16_t lock_ = 0;        // pins frozen by a completed LCKR sequence
  unsigned lock_step_ = 0;        // progress through the LCKK write sequence
  std::uint32_t lock_value_ = 0;  // LCK bits the sequence was started with
  Listener listener_;
  LatchListener latch_listener_;
};

}  // namespace sim
