// GPIO port model.
#include "periph/gpio.h"

#include <array>

namespace sim {
namespace {

// Models a GPIO port and works out the level of each pin. Register writes, the board's drive and
// the peripherals' outputs all end in resolve(), which gathers what acts on a pin with drive_of(),
// settles it with resolve_level(), caches the result and the IDR bit, and calls the pin listener
// on a change. The output latch has its own listener, called after the pins are resolved. A
// completed LCKR sequence freezes the configuration fields of the chosen pins until reset, and
// on_write() puts those fields back before it looks for changed pins.
enum : int { kModer, kOtyper, kOspeedr, kPupdr, kIdr, kOdr, kBsrr, kLckr, kAfrl, kAfrh, kBrr };

constexpr std::uint32_t kLckk = 1u << 16;

// The order must match the enum above, as its values index this table. The ports differ only in
// the three reset values passed in.
constexpr std::array<Reg, 11> regs_for(std::uint32_t moder, std::uint32_t ospeedr,
                                       std::uint32_t pupdr) {
  return {{
      {.offset = 0x00, .name = "MODER", .reset = moder, .bits = ~0u},
      {.offset = 0x04, .name = "OTYPER", .bits = 0xFFFF},
      {.offset = 0x08, .name = "OSPEEDR", .reset = ospeedr, .bits = ~0u},
      {.offset = 0x0C, .name = "PUPDR", .reset = pupdr, .bits = ~0u},
      {.offset = 0x10, .name = "IDR", .bits = 0xFFFF, .read_only = 0xFFFF},
      {.offset = 0x14, .name = "ODR", .bits = 0xFFFF},
      {.offset = 0x18, .name = "BSRR", .bits = ~0u, .write_only = ~0u},
      {.offset = 0x1C, .name = "LCKR", .bits = 0x1FFFF, .read_only = kLckk},
      {.offset = 0x20, .name = "AFRL", .bits = ~0u},
      {.offset = 0x24, .name = "AFRH", .bits = ~0u},
      {.offset = 0x28, .name = "BRR", .bits = 0xFFFF, .write_only = 0xFFFF},
  }};
}
// Port A leaves reset with PA13/PA14 as the debug port (alternate function, pulls, speed).
constexpr auto kRegsA = regs_for(0x28000000, 0x0C000000, 0x24000000);
constexpr auto kRegsOther = regs_for(0, 0, 0);

// Bits of a configuration register that belong to the pins in `pins`.
std::uint32_t pin_bits(std::uint16_t pins, unsigned width, unsigned first_pin = 0) {
  std::uint32_t m = 0;
  const unsigned per_reg = 32 / width;
  // Pin 9 with width 4 and first_pin 8 is field 1 of AFRH, giving the mask 0xF0. Pins outside the
  // register's range add nothing.
  for (unsigned i = 0; i < per_reg; ++i)
    if (pins & (1u << (first_pin + i))) m |= ((1u << width) - 1) << (i * width);
  return m;
}

// Pins whose fields differ between two values of a register with `width` bits per pin.
std::uint16_t changed_pins(std::uint32_t a, std::uint32_t b, unsigned width, unsigned first) {
  std::uint16_t pins = 0;
  const std::uint32_t diff = a ^ b;
  // For MODER going from 0x28000000 to 0x28000400 the difference is bit 10, which is field 5 at
  // width 2, so the result is 0x0020.
  for (unsigned i = 0; i < 32 / width; ++i)
    if ((diff >> (i * width)) & ((1u << width) - 1)) pins |= 1u << (first + i);
  return pins;
}

}  // namespace

Gpio::Gpio(Port port, const Reporter& report)
    : RegisterDevice(
          port == Port::A ? std::span<const Reg>(kRegsA) : std::span<const Reg>(kRegsOther),
          report),
      port_(port) {
  // These fills come before reset(), whose resolve() already reads the peripheral levels and
  // selections. A selection of -1 lets the level through for whichever function number is chosen.
  af_level_.fill(Level::Floating);
  af_select_.fill(-1);
  levels_.fill(Level::Floating);
  reset();
}

void Gpio::reset() {
  // Taken before the registers are cleared, so that the latch listener is called only if the reset
  // really changed ODR.
  const std::uint32_t odr_before = value(kOdr);
  reset_registers();
  lock_ = 0;
  lock_step_ = 0;
  resolve();
  if (value(kOdr) != odr_before && latch_listener_)
    latch_listener_(static_cast<std::uint16_t>(value(kOdr)));
}

bool Gpio::locked(unsigned pin) const {
  return lock_ & (1u << pin);
}

void Gpio::set_external(unsigned pin, External e) {
  external_[pin] = e;
  resolve(static_cast<std::uint16_t>(1u << pin));
}

void Gpio::set_af_output(unsigned pin, Level level, int af) {
  af_level_[pin] = level;
  af_select_[pin] = af;
  resolve(static_cast<std::uint16_t>(1u << pin));
}

PinDrive Gpio::drive_of(unsigned pin) const {
  PinDrive d;
  // The enumerators of PinMode stand in the order of the MODER field values 0 to 3, so the cast
  // depends on that order.
  d.mode = static_cast<PinMode>((value(kModer) >> (2 * pin)) & 3);
  d.open_drain = value(kOtyper) & (1u << pin);
  const unsigned pupd = (value(kPupdr) >> (2 * pin)) & 3;
  // The reserved value 3 acts as no pull.
  d.pull = pupd == 1 ? Pull::Up : pupd == 2 ? Pull::Down : Pull::None;
  d.external = external_[pin];
  // Pin 9 uses AFRH, shifted by 4 * (9 % 8) = 4 bits.
  const std::uint32_t afr = value(pin < 8 ? kAfrl : kAfrh);
  d.af = static_cast<std::uint8_t>((afr >> (4 * (pin % 8))) & 0xF);
  Level out = Level::Floating;
  if (d.mode == PinMode::Output) {
    out = (value(kOdr) & (1u << pin)) ? Level::High : Level::Low;
  } else if (d.mode == PinMode::Alternate) {
    // A peripheral level tied to function 1 leaves the pin undriven while AFRL/AFRH selects 0.
    if (af_select_[pin] < 0 || af_select_[pin] == d.af) out = af_level_[pin];
  }
  if (d.open_drain && out == Level::High) out = Level::Floating;  // drives low only
  d.chip = out;
  return d;
}

Level resolve_level(const PinDrive& d) {
  // A closed contact to ground is stronger than the output driver; between the chip's driver
  // and a peer's, the chip's level holds.
  if (d.external == External::SwitchToGround) return Level::Low;
  // The order of these tests is the order of strength. An output at High against DrivenLow stays
  // High, while an input with a pull-up and DrivenLow reads Low.
  if (d.chip != Level::Floating) return d.chip;
  if (d.external == External::DrivenHigh) return Level::High;
  if (d.external == External::DrivenLow) return Level::Low;
  if (d.mode != PinMode::Analog && d.pull != Pull::None)
    return d.pull == Pull::Up ? Level::High : Level::Low;  // analog mode disconnects the pulls
  return Level::Floating;
}

bool in_contention(const PinDrive& d) {
  const Level held = d.external == External::DrivenHigh ? Level::High
                     : d.external == External::None     ? Level::Floating
                                                        : Level::Low;
  // Both sides must hold a level and disagree. An open-drain output released at 1 is Floating
  // here, so a switch to ground on it is no contention.
  return d.chip != Level::Floating && held != Level::Floating && held != d.chip;
}

void Gpio::resolve(std::uint16_t pins) {
  for (unsigned pin = 0; pin < 16; ++pin) {
    if (!(pins & (1u << pin))) continue;
    const PinDrive d = drive_of(pin);
    const Level l = resolve_level(d);
    // The drive is compared as well as the level, so a listener also hears of a change that leaves
    // the level alone, such as a new pull on a driven pin.
    if (l != levels_[pin] || !(d == drives_[pin])) {
      levels_[pin] = l;
      drives_[pin] = d;
      const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
      // The bit depends only on the level and the mode, both covered by the comparison above, so
      // skipping unchanged pins keeps idr_ right. It is set before the listener runs, which then
      // sees this pin's new state while higher pins may still show their old one.
      idr_ = (l == Level::High && d.mode != PinMode::Analog) ? (idr_ | bit) : (idr_ & ~bit);
      if (listener_) listener_(pin, l, d);
    }
  }
}

std::uint32_t Gpio::on_read(int idx, std::uint32_t stored) {
  // The stored IDR word is never updated; the live value is idr_.
  return idx == kIdr ? idr() : stored;
}

bool Gpio::before_write(int idx, std::uint32_t offset) {
  if (idx != kLckr || !lock_) return true;
  report(offset, true, "LCKR written after the lock was set; ignored");
  return false;
}

void Gpio::on_write(int idx, std::uint32_t offset, const RegWrite& w) {
  // BSRR and BRR act on ODR below; an ODR write has stored it already.
  const std::uint32_t odr_before = idx == kOdr ? w.old : value(kOdr);
  std::uint32_t& v = value(idx);
  switch (idx) {
    case kModer:
    case kOtyper:
    case kOspeedr:
    case kPupdr:
    case kAfrl:
    case kAfrh: {
      const unsigned width = idx == kOtyper ? 1 : (idx == kAfrl || idx == kAfrh) ? 4 : 2;
      const std::uint32_t frozen = pin_bits(lock_, width, idx == kAfrh ? 8 : 0);
      // Only the fields of locked pins go back to their old value; the rest of the write stands.
      // With pin 0 locked and MODER at 0, writing 0x5 leaves 0x4: pin 1 becomes an output and pin
      // 0 stays an input.
      if ((w.old ^ v) & frozen) {
        v = (v & ~frozen) | (w.old & frozen);
        report(offset, true, "configuration of locked pins written; ignored");
      }
      if (idx == kPupdr)
        for (unsigned pin = 0; pin < 16; ++pin)
          if (((v >> (2 * pin)) & 3) == 3) report(offset, true, "PUPDR value 11 is reserved");
      break;
    }
    case kBsrr: {
      // BSRR is never stored, so the request is taken from the written word. 0x00010001 both
      // clears and sets pin 0, which ends at 1.
      const std::uint32_t set = w.word & 0xFFFF, clear = w.word >> 16;
      value(kOdr) = (value(kOdr) & ~clear) | set;  // set wins
      break;
    }
    case kBrr:
      value(kOdr) &= ~(w.word & 0xFFFF);
      break;
    case kLckr: {
      // Lock key sequence: LCKK=1, LCKK=0, LCKK=1, each with the same LCK bits.
      const std::uint32_t lck = w.word & 0xFFFF;
      const bool key = w.word & kLckk;
      // Different LCK bits in mid-sequence drop the progress, and the same write may then start a
      // new sequence below.
      if (lock_step_ > 0 && lck != lock_value_) lock_step_ = 0;
      if (lock_step_ == 1 && !key) {
        lock_step_ = 2;
      } else if (lock_step_ == 2 && key) {
        // Writing 0x10001, 0x00001, 0x10001 moves the step from 0 to 1 to 2 and then locks pin 0.
        // LCKK is read-only to the generic rules, so it has to be set in the register here.
        lock_ = static_cast<std::uint16_t>(lck);
        lock_step_ = 0;
        v = lck | kLckk;
      } else {
        // A write that doesn't fit the sequence starts it again if LCKK is set, and otherwise
        // leaves it idle.
        lock_step_ = key ? 1 : 0;
        lock_value_ = lck;
      }
      break;
    }
    default:
      break;
  }
  // Only pins whose configuration or latch changed need resolving.
  std::uint16_t pins = changed_pins(odr_before, value(kOdr), 1, 0);
  // Uses v after locked fields were restored, so frozen pins don't count as changed. OSPEEDR is
  // left out because drive_of() doesn't read it.
  if (idx == kModer || idx == kPupdr) pins |= changed_pins(w.old, v, 2, 0);
  if (idx == kOtyper) pins |= changed_pins(w.old, v, 1, 0);
  if (idx == kAfrl || idx == kAfrh) pins |= changed_pins(w.old, v, 4, idx == kAfrh ? 8 : 0);
  resolve(pins);
  if (value(kOdr) != odr_before && latch_listener_)
    latch_listener_(static_cast<std::uint16_t>(value(kOdr)));
}

// The board's drive, the peripherals' levels and the resolved pins as they are: a load
// notifies no listener (the devices behind them load their own view).
void Gpio::save_model(StateWriter& w) const {
  // load_model() must read the fields in exactly this order.
  for (unsigned pin = 0; pin < 16; ++pin) {
    w.e(external_[pin]);
    w.e(af_level_[pin]);
    w.i32(af_select_[pin]);
    w.e(levels_[pin]);
    const PinDrive& d = drives_[pin];
    w.e(d.mode);
    w.u8(d.af);
    w.b(d.open_drain);
    w.e(d.chip);
    w.e(d.pull);
    w.e(d.external);
  }
  w.u16(idr_);
  w.u16(lock_);
  w.u32(lock_step_);
  w.u32(lock_value_);
}

void Gpio::load_model(StateReader& r) {
  std::array<External, 16> external{};
  std::array<Level, 16> af_level{}, levels{};
  std::array<int, 16> af_select{};
  std::array<PinDrive, 16> drives{};
  for (unsigned pin = 0; pin < 16; ++pin) {
    external[pin] = r.e(External::DrivenLow);
    af_level[pin] = r.e(Level::Floating);
    af_select[pin] = r.i32();
    if (af_select[pin] < -1 || af_select[pin] > 15) r.fail("alternate function out of range");
    levels[pin] = r.e(Level::Floating);
    PinDrive& d = drives[pin];
    d.mode = r.e(PinMode::Analog);
    d.af = r.u8();
    if (d.af > 15) r.fail("alternate function out of range");
    d.open_drain = r.b();
    d.chip = r.e(Level::Floating);
    d.pull = r.e(Pull::Down);
    d.external = r.e(External::DrivenLow);
  }
  const std::uint16_t idr = r.u16(), lock = r.u16();
  const std::uint32_t lock_step = r.u32(), lock_value = r.u32();
  if (lock_step > 2) r.fail("lock sequence step out of range");
  // Members are assigned only after everything is read and checked. The resolved levels, drives
  // and idr_ are restored as saved, without a call to resolve(), which would notify the listener.
  external_ = external;
  af_level_ = af_level;
  af_select_ = af_select;
  levels_ = levels;
  drives_ = drives;
  idr_ = idr;
  lock_ = lock;
  lock_step_ = lock_step;
  lock_value_ = lock_value;
}
}  // namespace sim
