// The whole board: the chip, the board around it and the serial peer, wired together and run as
// one.
#include "board/machine.h"

#include <algorithm>
#include <stdexcept>

#include "board/board.h"
#include "chip/chip.h"
#include "cpu/cpu.h"
#include "periph/peripherals.h"
#include "soc/elf.h"
#include "soc/state.h"
#include "soc/text.h"

namespace sim {
namespace {

// The chip for a board: loaded, fault settings applied, not yet reset.
void prepare_chip(Chip& chip, const MachineConfig& cfg, std::vector<ElfImage>& images) {
  if (cfg.images.empty()) throw Error("boardsim: no image given");
  Peripherals& periph = chip.peripherals();
  // No debugger on the board: BKPT faults as on the real part.
  chip.cpu().set_bkpt_halts(false);
  chip.set_strict(cfg.strict);
  chip.cpu().set_idle_skip(cfg.idle_skip);
  periph.set_pll_never_locks(cfg.pll_never_locks);
  if (cfg.pll_running && !periph.preset_pll_running(PllSource::HsiDiv2, cfg.pll_running_mul, 1))
    throw Error("boardsim: pll-running: multiplier " + std::to_string(cfg.pll_running_mul) +
                " is not a PLL setting (2..16)");
  if (cfg.seed)
    chip.bus().fill_sram(*cfg.seed);  // power-up garbage first: an image may load into SRAM
  try {
    images = chip.load(cfg.images);
  } catch (const ElfError& e) {
    throw Error(e.what());
  } catch (const BusError& e) {
    throw Error(std::string("boardsim: ") + e.what());
  }
}

Gpio& gpio(Chip& chip, Port p) {
  return chip.peripherals().gpio(p);
}

Board make_board(const BoardSpec& spec, Signals& signals, Board::Emit emit) {
  try {
    return Board(spec, signals, std::move(emit));
  } catch (const std::invalid_argument& e) {
    throw Error(std::string("boardsim: ") + e.what());
  }
}

// "A/PC13, B/PC14 or C/PC15": the switches hold_pin accepts.
std::string switch_list(const BoardSpec& spec) {
  std::string s;
  for (std::size_t i = 0; i < spec.switches.size(); ++i) {
    if (i > 0) s += i + 1 == spec.switches.size() ? " or " : ", ";
    s += spec.switches[i].label + "/" + pin_name(spec.switches[i].pin);
  }
  return s;
}

std::string exception_name(unsigned exc) {
  switch (exc) {
    case 0:
      return "thread mode";
    case 2:
      return "NMI";
    case 3:
      return "HardFault";
    case 11:
      return "SVCall";
    case 14:
      return "PendSV";
    case 15:
      return "SysTick";
    default:
      return exc >= 16 ? "IRQ " + std::to_string(exc - 16) : "exception " + std::to_string(exc);
  }
}

std::string at(std::uint32_t pc, const std::string& disasm) {
  return "at " + hex(pc) + (disasm.empty() ? "" : " (" + disasm + ")");
}

// The stop in a line, with the fault that led to it.
std::string describe_stop(const StopEvent& e, const std::string& disasm,
                          const std::optional<FaultEvent>& fault) {
  const std::string where = at(e.pc, disasm);
  const std::string cause =
      fault ? "HardFault: " + fault->reason + " " + at(fault->pc, fault->disasm) : "";
  switch (e.reason) {
    case Stop::lockup: {
      std::string m = e.message.starts_with("lockup: ") ? e.message.substr(8) : e.message;
      return "lockup in " + exception_name(e.exception) + ": " + m + ", " + where +
             (cause.empty() ? "" : "; it began with " + cause);
    }
    case Stop::hardfault_loop:
      return (cause.empty() ? "HardFault" : cause) +
             "; the HardFault handler then spins on itself " + where;
    case Stop::handler_loop:
      return "the " + exception_name(e.exception) + " handler spins on itself " + where +
             " (no handler of its own, or one that never returns)";
    case Stop::bkpt:
      return e.message + " " + where;
    default:
      return e.message + " " + where;
  }
}

}  // namespace

struct Machine::Impl {
  explicit Impl(const MachineConfig& cfg);

  void emit(const BoardEvent& e) {
    for (auto& s : sinks) s(e);
  }
  // What the board does to a pin from outside: drives it, or closes a switch to ground.
  void drive_pin(PinRef p, Level l) {
    gpio(chip, p.port)
        .set_external(p.pin, l == Level::Low ? External::DrivenLow : External::DrivenHigh);
  }
  void ground_pin(PinRef p, bool closed) {
    gpio(chip, p.port).set_external(p.pin, closed ? External::SwitchToGround : External::None);
  }

  Chip chip;
  std::vector<std::string> paths;
  std::vector<ElfImage> images;
  Signals signals;
  std::vector<std::function<void(const BoardEvent&)>> sinks;
  Board board;
  SerialPeer peer;
  std::string stop_reason = "time";
  std::string why, hint;
  std::optional<FaultEvent> fault;  // the last HardFault raised
};

Machine::Impl::Impl(const MachineConfig& cfg)
    : board(make_board(cfg.board, signals, [this](const BoardEvent& e) { emit(e); })),
      peer(
          chip.scheduler(), board.spec().serial.baud,
          [this](Level l, Time) { drive_pin(board.spec().serial.rx.pin, l); },
          [this](const BoardEvent& e) { emit(e); }) {
  prepare_chip(chip, cfg, images);
  paths = cfg.images;
  chip.on_pin_change([this](Port port, unsigned pin, Level level, const PinDrive& d) {
    Board::Pin state;
    state.level = level;
    state.driven =
        d.chip != Level::Floating && (d.mode == PinMode::Output || d.mode == PinMode::Alternate);
    state.chip = d.chip;
    if (in_contention(d))
      state.against = d.external == External::SwitchToGround ? Board::Pin::Against::Switch
                                                             : Board::Pin::Against::Peer;
    board.pin_changed(port, pin, state, chip.now());
  });
  chip.on_chip_reset([this](ResetCause) { emit(ChipResetEvent{chip.now(), "watchdog"}); });
  chip.on_output_latch(
      [this](Port port, std::uint16_t odr) { board.latch_changed(port, odr, chip.now()); });
  board.watch_tx([this](Level l, Time t) { peer.tx_line(l, t); });
  chip.on_access_problem([this](const AccessProblem& p) {
    emit(AccessEvent{p.time, p.peripheral ? p.peripheral : "?",
                     p.write ? AccessEvent::Op::Write : AccessEvent::Op::Read, p.address, p.what});
  });
  chip.on_fault([this](const FaultEvent& f) {
    fault = f;
    emit(AccessEvent{chip.now(), "core", AccessEvent::Op::Fault, f.pc,
                     "HardFault: " + f.reason + " (" + f.disasm + ")"});
  });
  chip.on_stop([this](const StopEvent& e) {
    stop_reason = to_string(e.reason);
    const std::string disasm = e.disasm.empty() ? chip.cpu().disassemble_at(e.pc) : e.disasm;
    why = describe_stop(e, disasm, fault);
    // A firmware image alone has no vector table at the start of flash: the core locks up
    // fetching from the erased vectors.
    if (paths.size() == 1 && chip.bus().peek32(Bus::kFlashBase) == 0xFFFFFFFFu)
      hint = "nothing at the start of flash (" + hex(Bus::kFlashBase) + "): " + paths[0] +
             " has no vector table of its own; pass the starter first: boardsim STARTER.elf " +
             paths[0];
    emit(CoreStopEvent{chip.now(), stop_reason, e.pc, disasm, why});
  });
  chip.peripherals().usart1().set_rx_listener([this](const Usart1::RxFrame& f) {
    emit(UsartRxEvent{chip.now(), static_cast<std::uint8_t>(f.word), f.overrun, f.framing_error,
                      f.noise, f.parity_error});
  });
  chip.scheduler().on(EventKind::SwitchHold, [this](Time t, const Event& e) {
    const BoardSpec::Switch& s = board.spec().switches.at(e.arg >> 1);
    const bool closed = e.arg & 1;
    ground_pin(s.pin, closed);
    emit(SwitchEvent{t, s.label, pin_name(s.pin), closed});
  });
  peer.start(chip.now());
  chip.reset();
}

Machine::Machine(const MachineConfig& cfg) : impl_(std::make_unique<Impl>(cfg)) {}
Machine::~Machine() = default;

void Machine::run_until(Time t) {
  impl_->chip.run_until(t);
}
void Machine::run_for(Time d) {
  run_until(now() + d);
}
void Machine::pause() {
  impl_->chip.pause();
}
Time Machine::now() const {
  return impl_->chip.now();
}
bool Machine::stopped() const {
  return impl_->chip.stopped();
}
Signals& Machine::signals() {
  return impl_->signals;
}
void Machine::on_event(std::function<void(const BoardEvent&)> sink) {
  impl_->sinks.push_back(std::move(sink));
}
const BoardSpec& Machine::board() const {
  return impl_->board.spec();
}

void Machine::uart_send(Time at, std::uint8_t byte, RxMark mark) {
  impl_->peer.send(at, byte, mark);
}

void Machine::hold_pin(const std::string& label, bool low, Time from, std::optional<Time> to) {
  Impl& m = *impl_;
  const auto pin = m.board.switch_pin(label);
  if (!pin) {
    const BoardSpec& spec = m.board.spec();
    throw Error("boardsim: pin '" + label + "' has no input switch (" +
                (spec.switches.empty() ? "board '" + spec.name + "' has none"
                                       : "use " + switch_list(spec)) +
                ")");
  }
  const auto& switches = m.board.spec().switches;
  std::uint64_t index = 0;
  while (switches[index].pin != *pin) ++index;
  m.chip.scheduler().at(from, EventKind::SwitchHold, index << 1 | (low ? 1 : 0));
  if (to) m.chip.scheduler().at(std::max(*to, from), EventKind::SwitchHold, index << 1);
}

std::optional<std::uint32_t> Machine::peek32(std::uint32_t address) {
  return impl_->chip.peek32(address);
}
std::optional<std::uint8_t> Machine::peek8(std::uint32_t address) {
  return impl_->chip.bus().peek8(address);
}
std::optional<std::uint32_t> Machine::symbol(std::string_view name) const {
  if (const auto s = symbol_info(name)) return s->value;
  return std::nullopt;
}
std::optional<SymbolInfo> Machine::symbol_info(std::string_view name) const {
  // The firmware comes last; the starter may share names with it (Reset_Handler).
  for (auto it = impl_->images.rbegin(); it != impl_->images.rend(); ++it)
    if (auto s = it->symbol_info(name)) return s;
  return std::nullopt;
}

Stats Machine::stats() const {
  const Impl& m = *impl_;
  Stats s;
  s.sim_time = m.chip.now();
  s.cycles = m.chip.cpu().cycles();
  s.instructions = m.chip.cpu().instructions();
  s.skipped_cycles = m.chip.cpu().skipped_cycles();
  s.gate_steps = m.board.gate_steps();
  s.bytes_out = m.peer.decoded().size();
  s.bytes_in = m.peer.sent().size();
  const bool stopped = m.chip.stopped();  // a debugger resumes from BKPT
  s.stop = stopped ? m.stop_reason : "time";
  if (stopped) s.why = m.why, s.hint = m.hint;
  s.contentions = m.board.contentions();
  s.watchdog_resets = m.chip.watchdog_resets();
  s.not_modelled = m.chip.not_modelled();
  if (const Time p = m.chip.cpu().cycle_period()) s.core_hz = (kTicksPerSecond + p / 2) / p;
  return s;
}

const std::vector<std::pair<Time, std::uint8_t>>& Machine::uart_out() const {
  return impl_->peer.decoded();
}
const std::vector<std::pair<Time, std::uint8_t>>& Machine::uart_in() const {
  return impl_->peer.sent();
}
bool Machine::led_shown(int slot) const {
  return impl_->board.led_shown(slot);
}
std::uint64_t Machine::gates() const {
  return impl_->board.gates();
}

std::vector<std::uint8_t> Machine::save_state() const {
  throw StateError("the machine's state cannot be saved yet");
}
void Machine::load_state(std::span<const std::uint8_t>) {
  throw StateError("the machine's state cannot be loaded yet");
}

Chip& Machine::chip() {
  return impl_->chip;
}
void Machine::reset() {
  impl_->chip.load(impl_->paths);
  impl_->chip.reset();
}

}  // namespace sim
