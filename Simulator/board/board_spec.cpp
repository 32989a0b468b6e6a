// Board descriptions: pin names and the consistency check every description passes.
#include "board/board_spec.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <stdexcept>

namespace sim {
namespace {

// pin_name() indexes this array with the numeric value of Port, and parse_pin() casts an index
// back to Port, so the letters must stay in the order of the enumerators.
constexpr char kPortLetters[kPortCount] = {'A', 'B', 'C', 'F'};

}  // namespace

// The port indexes kPortLetters directly, so it must be below kPortCount; check() tests a wire's
// port before it formats its pin.
std::string pin_name(PinRef p) {
  return std::string{'P', kPortLetters[static_cast<unsigned>(p.port)]} + std::to_string(p.pin);
}

std::optional<PinRef> parse_pin(std::string_view name) {
  if (name.size() < 3 || name.size() > 4 || (name[0] != 'P' && name[0] != 'p')) return std::nullopt;
  // Clearing bit 0x20 turns 'c' (0x63) into 'C' (0x43) and leaves 'C' as it is. Anything that does
  // not become a port letter fails the search below.
  const char letter = static_cast<char>(name[1] & ~0x20);  // upper case
  // kPortCount stands for "no such port" until the loop finds the letter.
  unsigned port = kPortCount;
  for (unsigned i = 0; i < kPortCount; ++i)
    if (kPortLetters[i] == letter) port = i;
  if (port == kPortCount) return std::nullopt;
  unsigned pin = 0;
  for (char c : name.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    pin = pin * 10 + unsigned(c - '0');
  }
  // A leading zero is refused so that each pin has one number spelling: "PC5" gives 5 and "PC0"
  // gives 0, but "PC05" is rejected. At most two digits get here, so `pin` is at most 99 and
  // cannot overflow.
  if (pin > 15 || (name.size() == 4 && name[2] == '0')) return std::nullopt;
  return PinRef{static_cast<Port>(port), static_cast<std::uint8_t>(pin)};
}

// Stops at the first problem found. The order matters: range tests come before the steps that
// format or compare a pin.
void check(const BoardSpec& spec) {
  const auto fail = [&](const std::string& what) {
    throw std::invalid_argument("board '" + spec.name + "': " + what);
  };
  std::set<std::string> names;
  // One set serves gates, LED lines, LEDs and serial wires, so a gate and an LED cannot share a
  // name either. Switch labels are not entered in it.
  const auto name_once = [&](const std::string& n) {
    if (n.empty()) fail("a signal without a name");
    if (!names.insert(n).second) fail("signal name '" + n + "' used twice");
  };
  // Gates, LED lines and serial pins each own their pin; a switch sits on an input pin that
  // may also be an LED line.
  std::set<std::pair<unsigned, unsigned>> pins;
  const auto pin_once = [&](const BoardSpec::Wire& w) {
    if (static_cast<unsigned>(w.pin.port) >= kPortCount || w.pin.pin > 15)
      fail("'" + w.name + "' on a pin the chip does not have");
    if (!pins.insert({static_cast<unsigned>(w.pin.port), w.pin.pin}).second)
      fail("'" + w.name + "' on " + pin_name(w.pin) + ", which carries another wire");
  };

  if (spec.gates.empty() || spec.gates.size() > BoardSpec::kMaxGates)
    fail(std::to_string(spec.gates.size()) + " gates (1 to " +
         std::to_string(BoardSpec::kMaxGates) + ")");
  for (const auto& w : spec.gates) name_once(w.name), pin_once(w);
  for (const auto& w : spec.led_lines) name_once(w.name), pin_once(w);
  for (const auto& l : spec.leds) {
    name_once(l.name);
    // The indexes are unsigned, so one upper bound is enough: with four LED lines, 0 to 3 pass and
    // 4 fails.
    if (l.anode >= spec.led_lines.size() || l.cathode >= spec.led_lines.size() ||
        l.anode == l.cathode)
      fail("LED '" + l.name + "' needs two different LED lines");
  }
  for (const auto* w : {&spec.serial.tx, &spec.serial.rx}) name_once(w->name), pin_once(*w);
  // USART1 reaches the board on PA9/PA10 (AF1) or PB6/PB7 (AF0); either TX with either RX.
  const auto on = [](const BoardSpec::Wire& w, std::initializer_list<PinRef> ok) {
    return std::find(ok.begin(), ok.end(), w.pin) != ok.end();
  };
  if (!on(spec.serial.tx, {{Port::A, 9}, {Port::B, 6}}))
    fail("serial TX '" + spec.serial.tx.name + "' on " + pin_name(spec.serial.tx.pin) +
         ", which USART1 cannot drive (PA9 or PB6)");
  if (!on(spec.serial.rx, {{Port::A, 10}, {Port::B, 7}}))
    fail("serial RX '" + spec.serial.rx.name + "' on " + pin_name(spec.serial.rx.pin) +
         ", which USART1 cannot read (PA10 or PB7)");
  if (spec.serial.baud < BoardSpec::kMinBaud || spec.serial.baud > BoardSpec::kMaxBaud)
    fail("serial rate " + std::to_string(spec.serial.baud) + " Bd (" +
         std::to_string(BoardSpec::kMinBaud) + " to " + std::to_string(BoardSpec::kMaxBaud) + ")");
  for (const auto& s : spec.switches) {
    if (s.label.empty()) fail("a switch without a label");
    if (static_cast<unsigned>(s.pin.port) >= kPortCount || s.pin.pin > 15)
      fail("switch '" + s.label + "' on a pin the chip does not have");
  }
  for (const auto& m : spec.slot_marks) {
    // LED k lights in slot k, so a slot number is valid exactly when it indexes `leds`.
    if (m.slot >= spec.leds.size())
      fail("slot mark for slot " + std::to_string(m.slot) + ", which has no LED");
    // The masked latch has no bits outside the mask, so such a value could never match: with mask
    // 0x0003, value 0x0004 is unreachable.
    if ((m.value & ~m.mask) != 0) fail("slot mark value outside its mask");
  }
}

}  // namespace sim
