// What sits around the chip, as a BoardSpec describes it: gate outputs, LEDs multiplexed on
// shared lines, the serial lines; pin states turned into named signals and board events.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_spec.h"
#include "board/events.h"
#include "board/signals.h"
#include "periph/level.h"
#include "soc/time.h"

namespace sim {

class StateWriter;
class StateReader;

class Board {
 public:
  // What the board sees of one pin: its level, whether the chip drives it (output or
  // alternate function), and what of the board the chip drives against, if anything.
  struct Pin {
    enum class Against : std::uint8_t { None, Switch, Peer };
    Level level = Level::Z;
    bool driven = false;
    Against against = Against::None;
    Level chip = Level::Z;  // the level the chip drives
  };

  using Emit = std::function<void(const BoardEvent&)>;
  using TxWatcher = std::function<void(Level, Time)>;
  // Adds the board's signals to `signals` in a fixed order: gates, LED lines, LEDs, serial
  // transmit, serial receive. Throws std::invalid_argument for an inconsistent BoardSpec.
  Board(BoardSpec spec, Signals& signals, Emit emit);

  // The chip reports a pin whose level or drive changed.
  void pin_changed(Port port, unsigned pin, Pin state, Time now);
  // A port's output latch after a write to it: the BoardSpec's slot marks start scan slots,
  // which a latch change on pins not driven would not show.
  void latch_changed(Port port, std::uint16_t odr, Time now);
  // Who listens to the serial transmit pin (the serial peer).
  void watch_tx(TxWatcher w) { tx_watch_ = std::move(w); }

  const BoardSpec& spec() const { return spec_; }
  std::uint64_t gates() const { return gates_; }  // bit n-1 = gate n high
  std::uint64_t gate_steps() const { return gate_steps_; }
  std::uint64_t contentions() const { return contentions_; }  // started so far
  bool led_shown(int slot) const { return in_range(slot) && shown_[unsigned(slot)]; }
  bool led_conducting(int slot) const { return in_range(slot) && conducting_[unsigned(slot)]; }

  // The board's state as data: signal levels, gates and their steps, contentions in progress,
  // LED lines, conduction and the scan-slot bookkeeping. The switches' contacts are the chip's
  // (its pins' external drive), their holds to come the scheduler's.
  struct Saved;
  void save(StateWriter& w) const;
  // Reads and checks a state saved by a board of the same spec, without applying it.
  Saved read_state(StateReader& r) const;
  // Applies it; the signals take their saved levels at `now` (subscribers see the changes).
  void restore(const Saved& s, Time now);

  // Gate number (1-based) on a pin, 0 when the pin carries no gate.
  int gate_on(Port port, unsigned pin) const;
  // The pin of the switch with this label, or whose pin this is ("PC13"); nullopt otherwise.
  std::optional<PinRef> switch_pin(std::string_view label_or_pin) const;

 private:
  // What one chip pin is to the board.
  struct Role {
    enum Kind : std::uint8_t { None, Gate, Line, Tx, Rx } kind = None;
    std::uint8_t index = 0;  // gate or LED line
  };
  bool in_range(int slot) const { return slot >= 0 && unsigned(slot) < shown_.size(); }
  Role& role(Port port, unsigned pin) { return roles_[static_cast<unsigned>(port) * 16 + pin]; }
  void update_leds(Time now);
  void check_contention(Port port, unsigned pin, const Pin& state, const Role& r, Time now);
  std::string signal_name(const Role& r) const;
  void enter_slot(unsigned slot, Time now);

  BoardSpec spec_;
  Signals& signals_;
  Emit emit_;
  TxWatcher tx_watch_;
  std::array<Role, kPortCount * 16> roles_{};

  std::vector<SignalId> gate_sig_, line_sig_, led_sig_;
  SignalId tx_sig_, rx_sig_;

  std::uint64_t gates_ = 0;
  std::uint64_t gate_steps_ = 0;
  std::uint64_t contentions_ = 0;
  // Per chip pin: since when it is in contention, and against what.
  struct Fight {
    std::optional<Time> since;
    Pin state;
  };
  std::array<Fight, kPortCount * 16> fights_{};

  std::vector<Pin> lines_;
  std::vector<bool> mark_matches_;  // per slot mark: the latch matched it after the last write
  std::vector<bool> conducting_;
  // Scan-slot bookkeeping: the slot the scan is in (none before the first mark or conduction),
  // whether each LED conducted in its current slot, what each showed in its last finished slot.
  std::optional<unsigned> slot_;
  std::vector<bool> lit_in_slot_, shown_;
};

struct Board::Saved {
  std::vector<Level> levels;  // of the board's signals, in their order
  std::uint64_t gates = 0, gate_steps = 0, contentions = 0;
  std::array<Fight, kPortCount * 16> fights{};
  std::vector<Pin> lines;
  std::vector<bool> mark_matches, conducting, lit_in_slot, shown;
  std::optional<unsigned> slot;
};

}  // namespace sim
