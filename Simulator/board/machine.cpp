// The whole board: the chip, the board around it and the serial peer, wired together and run as
// one.
#include "board/machine.h"

#include <algorithm>
#include <stdexcept>

#include "board/board.h"
#include "cpu/cpu.h"
#include "cpu/disasm.h"
#include "cpu/handler_loop.h"
#include "periph/peripherals.h"
#include "soc/bus.h"
#include "soc/elf.h"
#include "soc/scheduler.h"

namespace sim {
namespace {

// ============================================================================================
// Chip-level wiring: scheduler, bus, core, peripherals, the port latch taps, the sliced run loop
// and the handler-loop check. A Chip class takes this block's place; the board-level code below
// uses only ChipStandIn's public members.
// ============================================================================================

constexpr Time kSlice = 50 * kTicksPerUs;

struct ChipOptions {
  std::vector<std::string> images;
  std::optional<std::uint64_t> seed;
  bool pll_never_locks = false, pll_running = false;
  unsigned pll_running_mul = 8;
};

// What the board needs of the chip, in the chip's own terms.
class ChipStandIn {
 public:
  using PinListener = std::function<void(PortId, unsigned pin, Level, bool driven)>;
  using LatchListener = std::function<void(PortId, std::uint16_t odr)>;
  using AccessListener = std::function<void(Time, const char* device, bool write,
                                            std::uint32_t address, const std::string& what)>;
  using FaultListener = std::function<void(std::uint32_t pc, const std::string& what)>;
  using StopListener = std::function<void(const std::string& reason, std::uint32_t pc,
                                          const std::string& instruction, const std::string&)>;
  using UartReceiveListener = std::function<void(const Usart1::RxFrame&)>;

  // Loads the images; reset() starts the core once the listeners are in place.
  explicit ChipStandIn(const ChipOptions& o);

  void on_pin_change(PinListener l) { pins_ = std::move(l); }
  void on_latch_change(LatchListener l) { latch_ = std::move(l); }
  void on_access_problem(AccessListener l) { access_ = std::move(l); }
  void on_fault(FaultListener l) { fault_ = std::move(l); }
  void on_stop(StopListener l) { stop_ = std::move(l); }
  void on_uart_receive(UartReceiveListener l) { periph_.usart1().set_rx_listener(std::move(l)); }

  void reset();
  void run_until(Time t);
  bool stopped() const { return stopped_; }
  Time now() const { return sched_.now(); }
  Scheduler& scheduler() { return sched_; }
  std::uint64_t cycles() const { return cpu_.cycles(); }
  std::uint64_t instructions() const { return cpu_.instructions(); }
  Time cycle_period() const { return cpu_.cycle_period(); }

  // What the board does to a pin from outside: drives it, or closes a switch to ground.
  void drive_pin(PinRef p, Level l) {
    gpio(p.port).set_external(p.pin, l == Level::Low ? External::DrivenLow : External::DrivenHigh);
  }
  void ground_pin(PinRef p, bool closed) {
    gpio(p.port).set_external(p.pin, closed ? External::SwitchToGround : External::None);
  }

  std::optional<std::uint32_t> peek32(std::uint32_t address);
  std::optional<std::uint32_t> symbol(std::string_view name) const;
  std::optional<ElfSymbol> symbol_info(std::string_view name) const;
  std::optional<std::uint8_t> peek8(std::uint32_t address) const { return bus_.peek8(address); }

 private:
  Gpio& gpio(PortId p) { return periph_.gpio(static_cast<Port>(p)); }
  std::string instruction_at(std::uint32_t pc) const;
  void halt(const std::string& reason, std::uint32_t pc, const std::string& detail);
  void check_handler_loop();

  Scheduler sched_;
  Bus bus_;
  Cpu cpu_{bus_, sched_};
  Peripherals periph_{sched_, cpu_.irqs()};

  std::vector<ElfImage> images_;
  bool stopped_ = false;

  PinListener pins_;
  LatchListener latch_;
  AccessListener access_;
  FaultListener fault_;
  StopListener stop_;
};

ChipStandIn::ChipStandIn(const ChipOptions& o) {
  if (o.images.empty()) throw Error("boardsim: no image given");

  periph_.map([this](std::uint32_t base, std::uint32_t size, MmioDevice* dev) {
    bus_.map_device(base, size, dev);
  });
  periph_.on_output_latch([this](Port port, std::uint16_t odr) {
    if (latch_) latch_(static_cast<PortId>(port), odr);
  });
  periph_.on_pin_change([this](Port port, unsigned pin, Level level, const PinDrive& d) {
    const bool driven =
        d.chip != Level::Floating && (d.mode == PinMode::Output || d.mode == PinMode::Alternate);
    if (pins_) pins_(static_cast<PortId>(port), pin, level, driven);
  });
  periph_.on_clock_change([this] {
    if (const Time p = periph_.rcc().hclk_period()) cpu_.set_cycle_period(p);
  });
  periph_.on_remap([this](bool sram) { bus_.set_sram_at_zero(sram); });
  periph_.on_access_problem([this](const AccessProblem& p) {
    if (access_) access_(p.time, p.peripheral ? p.peripheral : "?", p.write, p.address, p.what);
  });

  // No debugger on the board: BKPT faults as on the real part.
  cpu_.set_bkpt_halts(false);
  cpu_.set_stop_observer(
      [this](const StopEvent& e) { halt(to_string(e.reason), e.pc, e.message); });
  cpu_.set_fault_observer([this](const FaultEvent& f) {
    if (fault_) fault_(f.pc, "HardFault: " + f.reason + " (" + f.disasm + ")");
  });
  cpu_.set_reset_request_handler([this] { reset(); });

  periph_.set_pll_never_locks(o.pll_never_locks);
  if (o.pll_running && !periph_.preset_pll_running(PllSource::HsiDiv2, o.pll_running_mul, 1))
    throw Error("boardsim: pll-running: multiplier " + std::to_string(o.pll_running_mul) +
                " is not a PLL setting (2..16)");

  if (o.seed) bus_.fill_sram(*o.seed);  // power-up garbage first: an image may load into SRAM
  try {
    images_ = load_elf_files(bus_, o.images);
  } catch (const ElfError& e) {
    throw Error(e.what());
  } catch (const BusError& e) {
    throw Error(std::string("boardsim: ") + e.what());
  }
}

void ChipStandIn::reset() {
  periph_.reset();
  bus_.set_sram_at_zero(periph_.syscfg().sram_at_zero());
  if (const Time p = periph_.rcc().hclk_period()) cpu_.set_cycle_period(p);
  cpu_.reset();
}

void ChipStandIn::run_until(Time t) {
  while (!stopped_ && sched_.now() < t) {
    // Bounded slices, so that a core spinning in a handler with nothing else due is noticed.
    cpu_.run_until(std::min({t, sched_.next_time(), sched_.now() + kSlice}));
    sched_.fire_due();
    check_handler_loop();
  }
}

std::string ChipStandIn::instruction_at(std::uint32_t pc) const {
  const auto half = [&](std::uint32_t a) -> std::optional<std::uint16_t> {
    const auto lo = bus_.peek8(a), hi = bus_.peek8(a + 1);
    if (!lo || !hi) return std::nullopt;
    return static_cast<std::uint16_t>(*lo | (*hi << 8));
  };
  const auto op = half(pc);
  if (!op) return "";
  return disassemble(pc, *op, is_thumb32(*op) ? half(pc + 2).value_or(0) : 0);
}

void ChipStandIn::halt(const std::string& reason, std::uint32_t pc, const std::string& detail) {
  if (stopped_) return;
  stopped_ = true;
  if (stop_) stop_(reason, pc, instruction_at(pc), detail);
}

// A handler that branches to itself never returns: the firmware's HardFault_Handler and
// Default_Handler (an interrupt without a handler) end the run this way.
void ChipStandIn::check_handler_loop() {
  const std::uint32_t ipsr = cpu_.ipsr();
  if (ipsr == 0) return;
  const std::uint32_t pc = cpu_.pc();
  const auto lo = bus_.peek8(pc), hi = bus_.peek8(pc + 1);
  if (!lo || !hi) return;
  if (const char* loop = handler_loop(ipsr, static_cast<std::uint16_t>(*lo | (*hi << 8))))
    halt(loop, pc, "exception " + std::to_string(ipsr) + " spins on itself");
}

std::optional<std::uint32_t> ChipStandIn::peek32(std::uint32_t address) {
  if (address - Bus::kScsBase < Bus::kScsSize) {
    bool ok = true;
    const std::uint32_t v = cpu_.scs_read(address - Bus::kScsBase, ok);
    if (ok) return v;
    return std::nullopt;
  }
  return bus_.peek32(address);
}

std::optional<std::uint32_t> ChipStandIn::symbol(std::string_view name) const {
  // The firmware comes last; the starter may share names with it (Reset_Handler).
  for (auto it = images_.rbegin(); it != images_.rend(); ++it)
    if (auto v = it->symbol(name)) return v;
  return std::nullopt;
}

std::optional<ElfSymbol> ChipStandIn::symbol_info(std::string_view name) const {
  for (auto it = images_.rbegin(); it != images_.rend(); ++it)
    if (auto v = it->symbol_info(name)) return v;
  return std::nullopt;
}

// ============================================================================================
// End of the chip-level wiring.
// ============================================================================================

ChipOptions chip_options(const MachineConfig& c) {
  return {c.images, c.seed, c.pll_never_locks, c.pll_running, c.pll_running_mul};
}

Board make_board(const BoardSpec& spec, Signals& signals, Board::Emit emit) {
  if (spec.serial.baud != SerialPeer::kBaud)
    throw Error("boardsim: board '" + spec.name + "': serial rate " +
                std::to_string(spec.serial.baud) + " Bd; the serial peer runs at " +
                std::to_string(SerialPeer::kBaud) + " Bd only");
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

}  // namespace

struct Machine::Impl {
  explicit Impl(const MachineConfig& cfg);

  void emit(const BoardEvent& e) {
    for (auto& s : sinks) s(e);
  }

  ChipStandIn chip;
  Signals signals;
  std::vector<std::function<void(const BoardEvent&)>> sinks;
  Board board;
  SerialPeer peer;
  std::string stop_reason = "time";
};

Machine::Impl::Impl(const MachineConfig& cfg)
    : chip(chip_options(cfg)),
      board(make_board(cfg.board, signals, [this](const BoardEvent& e) { emit(e); })),
      peer(
          chip.scheduler(),
          [this](Level l, Time) { chip.drive_pin(board.spec().serial.rx.pin, l); },
          [this](const BoardEvent& e) { emit(e); }) {
  chip.on_pin_change([this](PortId port, unsigned pin, Level level, bool driven) {
    board.pin_changed(port, pin, Board::Pin{level, driven}, chip.now());
  });
  chip.on_latch_change(
      [this](PortId port, std::uint16_t odr) { board.latch_changed(port, odr, chip.now()); });
  board.watch_tx([this](Level l, Time t) { peer.tx_line(l, t); });
  chip.on_access_problem([this](Time t, const char* device, bool write, std::uint32_t address,
                                const std::string& what) {
    emit(AccessEvent{t, device, write ? AccessEvent::Op::Write : AccessEvent::Op::Read, address,
                     what});
  });
  chip.on_fault([this](std::uint32_t pc, const std::string& what) {
    emit(AccessEvent{chip.now(), "core", AccessEvent::Op::Fault, pc, what});
  });
  chip.on_stop([this](const std::string& reason, std::uint32_t pc, const std::string& instruction,
                      const std::string& detail) {
    stop_reason = reason;
    emit(CoreStopEvent{chip.now(), reason, pc, instruction, detail});
  });
  chip.on_uart_receive([this](const Usart1::RxFrame& f) {
    emit(UsartRxEvent{chip.now(), static_cast<std::uint8_t>(f.word), f.overrun, f.framing_error,
                      f.noise, f.parity_error});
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
  const PinRef p = *pin;
  std::string name = label;
  for (const BoardSpec::Switch& s : m.board.spec().switches)
    if (s.pin == p) name = s.label;
  const auto set = [&m, p, name](bool closed) {
    return [&m, p, name, closed](Time t) {
      m.chip.ground_pin(p, closed);
      m.emit(SwitchEvent{t, name, pin_name(p), closed});
    };
  };
  m.chip.scheduler().at(from, set(low));
  if (to) m.chip.scheduler().at(std::max(*to, from), set(false));
}

std::optional<std::uint32_t> Machine::peek32(std::uint32_t address) {
  return impl_->chip.peek32(address);
}
std::optional<std::uint32_t> Machine::symbol(std::string_view name) const {
  return impl_->chip.symbol(name);
}
std::optional<ElfSymbol> Machine::symbol_info(std::string_view name) const {
  return impl_->chip.symbol_info(name);
}
std::optional<std::uint8_t> Machine::peek8(std::uint32_t address) const {
  return impl_->chip.peek8(address);
}

Stats Machine::stats() const {
  const Impl& m = *impl_;
  Stats s;
  s.sim_time = m.chip.now();
  s.cycles = m.chip.cycles();
  s.instructions = m.chip.instructions();
  s.gate_steps = m.board.gate_steps();
  s.bytes_out = m.peer.decoded().size();
  s.bytes_in = m.peer.sent().size();
  s.stop = m.stop_reason;
  if (const Time p = m.chip.cycle_period()) s.core_hz = (kTicksPerSecond + p / 2) / p;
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
std::uint32_t Machine::gates() const {
  return impl_->board.gates();
}

}  // namespace sim
