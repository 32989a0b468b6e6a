// The whole board: owns the clock of record, the chip (bus, core, peripheral models) and the
// board around it, wires them together and runs them as one.
#include "board/machine.h"

#include <algorithm>
#include <cstring>

#include "board/board.h"
#include "cpu/cpu.h"
#include "periph/peripherals.h"
#include "soc/bus.h"
#include "soc/elf.h"
#include "soc/scheduler.h"

namespace sim {
namespace {

constexpr std::uint32_t kOdr = 0x14;
constexpr Time kSlice = 50 * kTicksPerUs;
constexpr std::uint16_t kBranchToSelf = 0xE7FE;  // B . : how the firmware's fault handlers stop

std::uint32_t base_of(const char* peripheral) {
  struct Entry {
    const char* name;
    std::uint32_t base;
  };
  static constexpr Entry kBases[] = {
      {"RCC", Rcc::kBase},
      {"FLASH", Flash::kBase},
      {"SYSCFG", Syscfg::kBase},
      {"TIM6", Tim6::kBase},
      {"USART1", Usart1::kBase},
      {"GPIOA", Gpio::base_of(Port::A)},
      {"GPIOB", Gpio::base_of(Port::B)},
      {"GPIOC", Gpio::base_of(Port::C)},
      {"GPIOF", Gpio::base_of(Port::F)},
  };
  for (const Entry& e : kBases)
    if (peripheral && std::strcmp(peripheral, e.name) == 0) return e.base;
  return 0;
}

// Port C as the bus sees it, plus a look at its output latch after every write: the LED scan's
// latch patterns mark its slots, and a latch change on an input pin is invisible on the pins.
class PortCTap final : public MmioDevice {
 public:
  PortCTap(Gpio& port, const Rcc& rcc, Board& board, const Scheduler& sched)
      : port_(port), rcc_(rcc), board_(board), sched_(sched) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    return port_.read(offset, size);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    port_.write(offset, value, size);
    if (rcc_.enabled(Gate::GpioC))
      board_.port_c_latch(static_cast<std::uint16_t>(port_.read(kOdr, 4)), sched_.now());
  }

 private:
  Gpio& port_;
  const Rcc& rcc_;
  Board& board_;
  const Scheduler& sched_;
};

}  // namespace

struct Machine::Impl {
  explicit Impl(const MachineConfig& cfg);

  void emit(const BoardEvent& e) {
    for (auto& s : sinks) s(e);
  }
  void reset();
  void halt(std::string reason, std::uint32_t pc, std::string detail);
  void check_handler_loop();
  void set_switch(unsigned pin, bool low);

  Scheduler sched;
  Bus bus;
  Cpu cpu{bus, sched};
  Peripherals periph{sched, cpu.irqs()};
  Signals signals;
  std::vector<std::function<void(const BoardEvent&)>> sinks;
  Board board{signals, [this](const BoardEvent& e) { emit(e); }};
  SerialPeer peer{sched,
                  [this](Level l, Time) {
                    periph.gpio(Port::A).set_external(
                        Peripherals::kRxPin,
                        l == Level::Low ? External::DrivenLow : External::DrivenHigh);
                  },
                  [this](const BoardEvent& e) { emit(e); }};
  PortCTap tap{periph.gpio(Port::C), periph.rcc(), board, sched};
  std::vector<ElfImage> images;
  MachineConfig cfg;
  bool stopped = false;
  std::string stop_reason = "time";
};

Machine::Impl::Impl(const MachineConfig& c) : cfg(c) {
  if (cfg.images.empty()) throw Error("boardsim: no image given");

  periph.map([this](std::uint32_t base, std::uint32_t size, MmioDevice* dev) {
    bus.map_device(base, size, base == Gpio::base_of(Port::C) ? &tap : dev);
  });
  periph.on_pin_change([this](Port port, unsigned pin, Level level, const PinDrive& d) {
    const bool driven =
        d.chip != Level::Floating && (d.mode == PinMode::Output || d.mode == PinMode::Alternate);
    board.pin_changed(static_cast<Board::Port>(port), pin, Board::Pin{level, driven}, sched.now());
  });
  board.watch_tx([this](Level l, Time t) { peer.tx_line(l, t); });
  periph.on_clock_change([this] {
    if (const Time p = periph.rcc().hclk_period()) cpu.set_cycle_period(p);
  });
  periph.on_remap([this](bool sram) { bus.set_sram_at_zero(sram); });
  periph.on_access_problem([this](const AccessProblem& p) {
    emit(BoardEvent{BoardEvent::Kind::Access, p.time, p.peripheral ? p.peripheral : "?",
                    p.write ? 1 : 0, base_of(p.peripheral) + p.offset, p.what});
  });

  // No debugger on the board: BKPT faults as on the real part.
  cpu.set_bkpt_halts(false);
  cpu.set_stop_observer([this](const StopEvent& e) { halt(to_string(e.reason), e.pc, e.message); });
  cpu.set_fault_observer([this](const FaultEvent& f) {
    emit(BoardEvent{BoardEvent::Kind::Access, sched.now(), "core", 0, f.pc,
                    "HardFault: " + f.reason + " (" + f.disasm + ")"});
  });
  cpu.set_reset_request_handler([this] { reset(); });

  periph.set_pll_never_locks(cfg.pll_never_locks);
  if (cfg.pll_running && !periph.preset_pll_running(PllSource::HsiDiv2, cfg.pll_running_mul, 1))
    throw Error("boardsim: pll-running: multiplier " + std::to_string(cfg.pll_running_mul) +
                " is not a PLL setting (2..16)");

  if (cfg.seed) bus.fill_sram(*cfg.seed);  // power-up garbage first: an image may load into SRAM
  try {
    images = load_elf_files(bus, cfg.images);
  } catch (const ElfError& e) {
    throw Error(e.what());
  } catch (const BusError& e) {
    throw Error(std::string("boardsim: ") + e.what());
  }
  peer.start(sched.now());
  reset();
}

void Machine::Impl::reset() {
  periph.reset();
  bus.set_sram_at_zero(periph.syscfg().sram_at_zero());
  if (const Time p = periph.rcc().hclk_period()) cpu.set_cycle_period(p);
  cpu.reset();
}

void Machine::Impl::halt(std::string reason, std::uint32_t pc, std::string detail) {
  if (stopped) return;
  stopped = true;
  stop_reason = reason;
  emit(
      BoardEvent{BoardEvent::Kind::Stop, sched.now(), std::move(reason), 0, pc, std::move(detail)});
}

// A handler that branches to itself never returns: the firmware's HardFault_Handler and
// Default_Handler (an interrupt without a handler) end the run this way.
void Machine::Impl::check_handler_loop() {
  const std::uint32_t ipsr = cpu.ipsr();
  if (ipsr == 0) return;
  const std::uint32_t pc = cpu.pc();
  const auto lo = bus.peek8(pc), hi = bus.peek8(pc + 1);
  if (!lo || !hi || (*lo | (*hi << 8)) != kBranchToSelf) return;
  halt(ipsr == kExcHardFault ? "hardfault-loop" : "handler-loop", pc,
       "exception " + std::to_string(ipsr) + " spins on itself");
}

void Machine::Impl::set_switch(unsigned pin, bool low) {
  periph.gpio(Port::C).set_external(pin, low ? External::SwitchToGround : External::None);
}

Machine::Machine(const MachineConfig& cfg) : impl_(std::make_unique<Impl>(cfg)) {}
Machine::~Machine() = default;

void Machine::run_until(Time t) {
  Impl& m = *impl_;
  while (!m.stopped && m.sched.now() < t) {
    // Bounded slices, so that a core spinning in a handler with nothing else due is noticed.
    m.cpu.run_until(std::min({t, m.sched.next_time(), m.sched.now() + kSlice}));
    m.sched.fire_due();
    m.check_handler_loop();
  }
}

void Machine::run_for(Time d) {
  run_until(now() + d);
}
Time Machine::now() const {
  return impl_->sched.now();
}
bool Machine::stopped() const {
  return impl_->stopped;
}
Signals& Machine::signals() {
  return impl_->signals;
}
void Machine::on_event(std::function<void(const BoardEvent&)> sink) {
  impl_->sinks.push_back(std::move(sink));
}

void Machine::uart_send(Time at, std::uint8_t byte, RxMark mark) {
  impl_->peer.send(at, byte, mark);
}

void Machine::hold_pin(const std::string& label, bool low, Time from, std::optional<Time> to) {
  unsigned pin;
  if (label == "LED_1__3_" || label == "PC13")
    pin = 13;
  else if (label == "LED_2__4_" || label == "PC14")
    pin = 14;
  else
    throw Error("boardsim: pin '" + label +
                "' has no input switch (use LED_1__3_/PC13 or LED_2__4_/PC14)");
  Impl& m = *impl_;
  m.sched.at(from, [&m, pin, low](Time) { m.set_switch(pin, low); });
  if (to) m.sched.at(std::max(*to, from), [&m, pin](Time) { m.set_switch(pin, false); });
}

std::optional<std::uint32_t> Machine::peek32(std::uint32_t address) {
  if (address - Bus::kScsBase < Bus::kScsSize) {
    bool ok = true;
    const std::uint32_t v = impl_->cpu.scs_read(address - Bus::kScsBase, ok);
    if (ok) return v;
    return std::nullopt;
  }
  return impl_->bus.peek32(address);
}

std::optional<std::uint32_t> Machine::symbol(std::string_view name) const {
  // The firmware comes last; the starter may share names with it (Reset_Handler).
  for (auto it = impl_->images.rbegin(); it != impl_->images.rend(); ++it)
    if (auto v = it->symbol(name)) return v;
  return std::nullopt;
}

Stats Machine::stats() const {
  const Impl& m = *impl_;
  Stats s;
  s.sim_time = m.sched.now();
  s.cycles = m.cpu.cycles();
  s.instructions = m.cpu.instructions();
  s.gate_steps = m.board.gate_steps();
  s.bytes_out = m.peer.decoded().size();
  s.bytes_in = m.peer.sent().size();
  s.stop = m.stop_reason;
  return s;
}

const std::vector<std::pair<Time, std::uint8_t>>& Machine::uart_out() const {
  return impl_->peer.decoded();
}
const std::vector<std::pair<Time, std::uint8_t>>& Machine::uart_in() const {
  return impl_->peer.sent();
}
bool Machine::led_shown(int phase) const {
  return impl_->board.led_shown(phase);
}
std::uint32_t Machine::gates() const {
  return impl_->board.gates();
}

}  // namespace sim
