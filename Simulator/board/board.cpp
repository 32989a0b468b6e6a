// Board model: gate pins, LED conduction and shown state per scan slot, serial line signals.
#include "board/board.h"

#include "soc/state.h"

namespace sim {

// Turns pin reports and output latch writes into signal levels and board events. Construction
// registers the signals and gives each wired pin a role with its kind and index; a pin report then
// passes the contention check and goes to the gate, LED line or serial branch. LED conduction and
// latch marks both move the scan slot, and leaving a slot decides whether its LED went dark. Saved
// states list signal levels by registration order, so that order is part of their layout. Reading
// a state is separate from applying it, so a rejected one leaves the board untouched.
Board::Board(BoardSpec spec, Signals& signals, Emit emit)
    : spec_(std::move(spec)), signals_(signals), emit_(std::move(emit)) {
  // Runs before the first signal is added, so an inconsistent spec leaves `signals` as it was.
  check(spec_);
  for (std::size_t g = 0; g < spec_.gates.size(); ++g) {
    const auto& w = spec_.gates[g];
    gate_sig_.push_back(signals_.add(w.name, Level::Z));
    role(w.pin.port, w.pin.pin) = {Role::Gate, static_cast<std::uint8_t>(g)};
  }
  for (std::size_t i = 0; i < spec_.led_lines.size(); ++i) {
    const auto& w = spec_.led_lines[i];
    line_sig_.push_back(signals_.add(w.name, Level::Z));
    role(w.pin.port, w.pin.pin) = {Role::Line, static_cast<std::uint8_t>(i)};
  }
  for (const auto& l : spec_.leds) led_sig_.push_back(signals_.add(l.name, Level::Low));
  tx_sig_ = signals_.add(spec_.serial.tx.name, Level::Z);
  rx_sig_ = signals_.add(spec_.serial.rx.name, Level::Z);
  role(spec_.serial.tx.pin.port, spec_.serial.tx.pin.pin) = {Role::Tx, 0};
  role(spec_.serial.rx.pin.port, spec_.serial.rx.pin.pin) = {Role::Rx, 0};

  lines_.resize(spec_.led_lines.size());
  // A mark whose value is 0 starts out matched, so a first write that leaves those bits at 0 is
  // not taken for entering its slot.
  for (const auto& m : spec_.slot_marks)
    mark_matches_.push_back(m.value == 0);  // latches reset to 0
  const std::size_t n = spec_.leds.size();
  conducting_.assign(n, false);
  lit_in_slot_.assign(n, false);
  shown_.assign(n, false);
}

// Roles hold 0-based indices; adding one leaves 0 free to mean "no gate". The range test keeps the
// lookup inside the table of 16 pins per port.
int Board::gate_on(Port port, unsigned pin) const {
  if (static_cast<unsigned>(port) >= kPortCount || pin > 15) return 0;
  const Role& r = roles_[static_cast<unsigned>(port) * 16 + pin];
  return r.kind == Role::Gate ? r.index + 1 : 0;
}

// The first switch in spec order that matches by label or by pin wins. Text that is not a pin name
// can still match as a label.
std::optional<PinRef> Board::switch_pin(std::string_view label_or_pin) const {
  const auto pin = parse_pin(label_or_pin);
  for (const auto& s : spec_.switches)
    if (s.label == label_or_pin || (pin && *pin == s.pin)) return s.pin;
  return std::nullopt;
}

std::string Board::signal_name(const Role& r) const {
  switch (r.kind) {
    case Role::Gate:
      return spec_.gates[r.index].name;
    case Role::Line:
      return spec_.led_lines[r.index].name;
    case Role::Tx:
      return spec_.serial.tx.name;
    case Role::Rx:
      return spec_.serial.rx.name;
    default:
      return "";
  }
}

// Starts or ends a contention report when the chip begins or stops driving against the board.
void Board::check_contention(Port port, unsigned pin, const Pin& state, const Role& r, Time now) {
  Fight& f = fights_[static_cast<unsigned>(port) * 16 + pin];
  const bool on = state.against != Pin::Against::None;
  // Same holder and same chip level means the running fight goes on. If either differs, the old
  // fight ends and a new one starts at the same `now`, so a chip that flips from high to low
  // against a switch yields two reports.
  const bool same = f.since && on && f.state.against == state.against && f.state.chip == state.chip;
  if (same || (!on && !f.since)) return;
  const PinRef ref{port, static_cast<std::uint8_t>(pin)};
  const auto event = [&](const Pin& s) {
    std::string holder = "serial peer";
    if (s.against == Pin::Against::Switch) {
      holder = "switch";
      // Several switches may share a pin, so the labels of those on it are appended in turn.
      for (const auto& sw : spec_.switches)
        if (sw.pin == ref) holder += " " + sw.label;
    }
    return ContentionEvent{now,    pin_name(ref),         signal_name(r), s.chip == Level::High,
                           holder, s.level == Level::High};
  };
  // The end report is built from the stored state, because the new one may no longer say what the
  // chip was driving against.
  if (f.since) {
    ContentionEvent end = event(f.state);
    end.duration = now - *f.since;
    f.since.reset();
    emit_(end);
  }
  if (on) {
    f.since = now;
    f.state = state;
    ++contentions_;
    emit_(event(state));
  }
}

void Board::pin_changed(Port port, unsigned pin, Pin state, Time now) {
  if (pin > 15) return;
  const Role r = role(port, pin);
  // Comes before the role dispatch because a pin without a role, such as one that carries just a
  // switch, can be in contention too; its signal name is then empty.
  check_contention(port, pin, state, r, now);
  switch (r.kind) {
    case Role::None:
      return;
    case Role::Gate: {
      const std::uint64_t bit = std::uint64_t{1} << r.index;
      const bool high = state.level == Level::High;
      // The signal follows the exact level, while the gate bit knows just high or not high. A
      // change from Z to Low therefore shows in the signal but emits no GateEvent.
      signals_.set(gate_sig_[r.index], state.level, now);
      if (high != ((gates_ & bit) != 0)) {
        gates_ ^= bit;
        // Counts rising edges: low, high, low, high adds two steps.
        if (high) ++gate_steps_;
        emit_(GateEvent{now, spec_.gates[r.index].name, r.index + 1, high});
      }
      return;
    }
    case Role::Line:
      // Stored before the LEDs are evaluated, since update_leds reads the line states from here.
      lines_[r.index] = state;
      signals_.set(line_sig_[r.index], state.level, now);
      update_leds(now);
      return;
    case Role::Tx:
      signals_.set(tx_sig_, state.level, now);
      if (tx_watch_) tx_watch_(state.level, now);
      return;
    case Role::Rx:
      signals_.set(rx_sig_, state.level, now);
      return;
  }
}

void Board::latch_changed(Port port, std::uint16_t odr, Time now) {
  for (std::size_t i = 0; i < spec_.slot_marks.size(); ++i) {
    const BoardSpec::SlotMark& m = spec_.slot_marks[i];
    if (m.port != port) continue;
    const bool match = (odr & m.mask) == m.value;
    // A slot starts when the match begins, not while it lasts. With mask 0xE000 and value 0x2000,
    // a write of 0x2000 after 0x4000 enters the slot, and a following 0x2001 still matches and
    // does nothing.
    if (match && !mark_matches_[i]) enter_slot(m.slot, now);
    mark_matches_[i] = match;
  }
}

// Rechecks each LED after a line change, since one line may serve several LEDs, and acts just on
// those whose conduction flips.
void Board::update_leds(Time now) {
  for (unsigned l = 0; l < spec_.leds.size(); ++l) {
    const Pin& a = lines_[spec_.leds[l].anode];
    const Pin& c = lines_[spec_.leds[l].cathode];
    // Both ends must be driven by the chip; a line that merely sits at the right level does not
    // light an LED.
    const bool on = a.driven && a.level == Level::High && c.driven && c.level == Level::Low;
    if (on == conducting_[l]) continue;
    conducting_[l] = on;
    signals_.set(led_sig_[l], on ? Level::High : Level::Low, now);
    if (on) {
      // Only the LED of the running slot can conduct (each has its own pin pair), so its
      // conduction also tells which slot the scan is in.
      if (slot_ != l) enter_slot(l, now);
      lit_in_slot_[l] = true;
      // An LED lit again on each scan round emits a single "on" event. The next one needs an "off"
      // first, which takes a slot that closed without conduction.
      if (!shown_[l]) {
        shown_[l] = true;
        emit_(LedEvent{now, spec_.leds[l].name, int(l), true});
      }
    }
  }
}

// The first call just records where the scan is, as no slot has finished yet. `slot` must be below
// the number of LEDs, or the loop below would never reach it.
void Board::enter_slot(unsigned slot, Time now) {
  if (!slot_) {
    slot_ = slot;
    return;
  }
  // Close every slot from the current one up to (not including) the new one. A slot closes
  // dark when its LED never conducted there; lit slots were reported when the LED came on.
  const unsigned n = static_cast<unsigned>(spec_.leds.size());
  unsigned s = *slot_;
  // Walks round the ring: with 5 LEDs, going from slot 3 to slot 1 closes 3, 4 and 0. Entering the
  // current slot again closes a whole round, which is why the test comes after the body.
  do {
    if (!lit_in_slot_[s] && shown_[s]) {
      shown_[s] = false;
      emit_(LedEvent{now, spec_.leds[s].name, int(s), false});
    }
    lit_in_slot_[s] = false;
    s = (s + 1) % n;
  } while (s != slot);
  slot_ = slot;
}

// State: the layout of section "board", version 1.
namespace {

void save_pin(StateWriter& w, const Board::Pin& p) {
  w.e(p.level);
  w.b(p.driven);
  w.e(p.against);
  w.e(p.chip);
}
// Reads the fields in the order save_pin writes them; the two have to change together.
Board::Pin read_pin(StateReader& r) {
  Board::Pin p;
  p.level = r.e(Level::Floating);
  p.driven = r.b();
  p.against = r.e(Board::Pin::Against::Peer);
  p.chip = r.e(Level::Floating);
  return p;
}
void save_bits(StateWriter& w, const std::vector<bool>& v) {
  w.u64(v.size());
  for (const bool b : v) w.b(b);
}
std::vector<bool> read_bits(StateReader& r, std::size_t want, const char* what) {
  const std::size_t n = r.count(1);
  // A different length means the state belongs to another board, and its flags would not line up
  // with this one's indices.
  if (n != want)
    r.fail(std::to_string(n) + " " + what + " flags for a board with " + std::to_string(want));
  std::vector<bool> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = r.b();
  return v;
}

}  // namespace

// The write order here is the format: read_state has to take the same fields in the same order.
void Board::save(StateWriter& w) const {
  w.begin("board", 1);
  w.u64(signals_.size());
  for (SignalId id = 0; id < signals_.size(); ++id) w.e(signals_.value(id));
  w.u64(gates_);
  w.u64(gate_steps_);
  w.u64(contentions_);
  for (const Fight& f : fights_) {
    // The flag tells a fight that began at time 0 from no fight, as both store 0 for the time.
    w.b(f.since.has_value());
    w.u64(f.since.value_or(0));
    save_pin(w, f.state);
  }
  w.u64(lines_.size());
  for (const Pin& p : lines_) save_pin(w, p);
  save_bits(w, mark_matches_);
  save_bits(w, conducting_);
  save_bits(w, lit_in_slot_);
  save_bits(w, shown_);
  w.b(slot_.has_value());
  w.u32(slot_.value_or(0));
  w.end();
}

Board::Saved Board::read_state(StateReader& r) const {
  r.begin("board", 1);
  Saved s;
  const std::size_t n = r.count(8);
  if (n != signals_.size())
    r.fail(std::to_string(n) + " signals for a board with " + std::to_string(signals_.size()));
  for (std::size_t i = 0; i < n; ++i) s.levels.push_back(r.e(Level::Floating));
  s.gates = r.u64();
  // With 3 gates, a saved value of 0b1000 shifted right by 3 leaves 1 and is refused. The size
  // test avoids shifting a 64-bit value by 64, which is undefined.
  if (spec_.gates.size() < 64 && (s.gates >> spec_.gates.size()) != 0)
    r.fail("a gate high that the board does not have");
  s.gate_steps = r.u64();
  s.contentions = r.u64();
  for (Fight& f : s.fights) {
    const bool on = r.b();
    const Time since = r.u64();
    if (on) f.since = since;
    f.state = read_pin(r);
  }
  const std::size_t lines = r.count(1);
  if (lines != lines_.size())
    r.fail(std::to_string(lines) + " LED lines for a board with " + std::to_string(lines_.size()));
  for (std::size_t i = 0; i < lines; ++i) s.lines.push_back(read_pin(r));
  s.mark_matches = read_bits(r, mark_matches_.size(), "slot mark");
  s.conducting = read_bits(r, conducting_.size(), "LED");
  s.lit_in_slot = read_bits(r, lit_in_slot_.size(), "LED");
  s.shown = read_bits(r, shown_.size(), "LED");
  const bool in_slot = r.b();
  // Read even when no slot is active, because save writes the number in both cases.
  const std::uint32_t slot = r.u32();
  // enter_slot relies on this range to end its loop.
  if (in_slot && slot >= spec_.leds.size())
    r.fail("scan slot " + std::to_string(slot) + " out of range");
  if (in_slot) s.slot = slot;
  r.end();
  return s;
}

void Board::restore(const Saved& s, Time now) {
  gates_ = s.gates;
  gate_steps_ = s.gate_steps;
  contentions_ = s.contentions;
  fights_ = s.fights;
  lines_ = s.lines;
  mark_matches_ = s.mark_matches;
  conducting_ = s.conducting;
  lit_in_slot_ = s.lit_in_slot;
  shown_ = s.shown;
  slot_ = s.slot;
  // Signals come last, so a subscriber that looks at the board during the change sees restored
  // members. No board events are emitted here.
  for (SignalId id = 0; id < s.levels.size(); ++id) signals_.set(id, s.levels[id], now);
}

}  // namespace sim
