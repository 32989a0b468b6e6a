// The whole board: owns the clock of record, the chip (bus, core, peripheral models) and the
// board around it, wires them together and runs them as one.
#include "board/machine.h"

#include <algorithm>
#include <cstring>

#include "board/board.h"
#include "chip/chip.h"

namespace sim {
namespace {

constexpr std::uint32_t kOdr = 0x14;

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
      {"SysTick", SysTick::kBase},
      {"NVIC", Nvic::kBase},
      {"SCB", Scb::kBase},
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
  void set_switch(unsigned pin, bool low);

  Chip chip;
  Scheduler& sched = chip.scheduler();
  Bus& bus = chip.bus();
  Cpu& cpu = chip.cpu();
  Peripherals& periph = chip.peripherals();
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

  bus.unmap_device(&periph.gpio(Port::C));
  bus.map_device(Gpio::base_of(Port::C), Gpio::kSize, &tap);
  periph.on_pin_change([this](Port port, unsigned pin, Level level, const PinDrive& d) {
    const bool driven =
        d.chip != Level::Floating && (d.mode == PinMode::Output || d.mode == PinMode::Alternate);
    board.pin_changed(static_cast<Board::Port>(port), pin, Board::Pin{level, driven}, sched.now());
  });
  board.watch_tx([this](Level l, Time t) { peer.tx_line(l, t); });
  chip.on_access_problem([this](const AccessProblem& p) {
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
  chip.reset();
}

void Machine::Impl::halt(std::string reason, std::uint32_t pc, std::string detail) {
  if (stopped) return;
  stopped = true;
  stop_reason = reason;
  emit(
      BoardEvent{BoardEvent::Kind::Stop, sched.now(), std::move(reason), 0, pc, std::move(detail)});
}

void Machine::Impl::set_switch(unsigned pin, bool low) {
  periph.gpio(Port::C).set_external(pin, low ? External::SwitchToGround : External::None);
}

Machine::Machine(const MachineConfig& cfg) : impl_(std::make_unique<Impl>(cfg)) {}
Machine::~Machine() = default;

void Machine::run_until(Time t) {
  // The core stops by itself on a lockup or a handler spinning on itself (B .).
  if (!impl_->stopped) impl_->chip.run_until(t);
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
  return impl_->chip.peek32(address);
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
