// The whole board: the chip, the board around it and the serial peer, wired together and run as
// one.
#include "board/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  if (!cfg.jit) chip.cpu().set_jit(false);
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
    // The returned temporary is built directly in Impl::board, with no copy or move in between.
    // The translation to Error sits in this function because the board is made in Impl's
    // initializer list.
    return Board(spec, signals, std::move(emit));
  } catch (const std::invalid_argument& e) {
    throw Error(std::string("boardsim: ") + e.what());
  }
}

// "A/PC13, B/PC14 or C/PC15": the switches hold_pin accepts.
std::string switch_list(const BoardSpec& spec) {
  std::string s;
  for (std::size_t i = 0; i < spec.switches.size(); ++i) {
    // The last separator is " or ", the earlier ones are commas. With three switches, i = 1 adds
    // ", " and i = 2 adds " or "; with two, only " or " appears.
    if (i > 0) s += i + 1 == spec.switches.size() ? " or " : ", ";
    s += spec.switches[i].label + "/" + pin_name(spec.switches[i].pin);
  }
  return s;
}

// FNV-1a, 64 bits: tells a state's images and board from others (not a guard against forgery).
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ULL;
  return h;
}

// What a state records of each image: its file name and the hash of its bytes.
struct ImageId {
  std::string name;
  std::uint64_t hash;
};
// Reads each file whole and hashes its bytes. Just the file name is kept, without its directory,
// and load_state() compares the hashes and uses the name for its message, so an image may be moved
// or renamed between saving and loading.
std::vector<ImageId> identify(const std::vector<std::string>& paths) {
  std::vector<ImageId> ids;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    ids.push_back({std::filesystem::path(path).filename().string(), fnv1a(bytes)});
  }
  return ids;
}

// Every field of the spec, in a fixed layout, hashed.
std::uint64_t spec_hash(const BoardSpec& b) {
  // The state writer serves as a serializer here, and its bytes are hashed instead of stored. Each
  // list is preceded by its length, so moving a wire from the end of `gates` to the start of
  // `led_lines` changes the hash. A field added to BoardSpec must be added here too, or boards
  // that differ only in it will hash alike.
  StateWriter w;
  const auto wire = [&](const BoardSpec::Wire& x) {
    w.str(x.name);
    w.e(x.pin.port);
    w.u8(x.pin.pin);
  };
  w.str(b.name);
  for (const auto* list : {&b.gates, &b.led_lines}) {
    w.u64(list->size());
    for (const auto& x : *list) wire(x);
  }
  w.u64(b.leds.size());
  for (const auto& l : b.leds) w.str(l.name), w.u32(l.anode), w.u32(l.cathode);
  w.u64(b.switches.size());
  for (const auto& sw : b.switches) w.str(sw.label), w.e(sw.pin.port), w.u8(sw.pin.pin);
  w.u64(b.slot_marks.size());
  for (const auto& m : b.slot_marks) w.e(m.port), w.u16(m.mask), w.u16(m.value), w.u32(m.slot);
  wire(b.serial.tx);
  wire(b.serial.rx);
  w.u32(b.serial.baud);
  return fnv1a(w.bytes());
}

std::string hash_text(std::uint64_t h) {
  // Sixteen hex digits and the terminator need 17 bytes. The zero padding keeps hashes the same
  // width in messages.
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// A state starts with this mark and the format version.
constexpr char kMagic[16] = {'B', 'O', 'A', 'R', 'D', 'S', 'I',  'M',
                             ' ', 'S', 'T', 'A', 'T', 'E', '\n', '\0'};
// load_state() accepts exactly this number, so raising it makes existing states unreadable.
constexpr std::uint32_t kFormatVersion = 1;

// Reads a section whole without interpreting it (the chip's, checked by the chip itself).
void skip_section(StateReader& r, std::string_view name) {
  // Consumes what precedes the body, namely the name, a 32-bit field that is ignored here and the
  // 64-bit length, and then the body itself. This leaves the reader at the start of the next
  // section.
  const std::string got = r.str(64);
  if (got != name) r.fail("section '" + std::string(name) + "' expected");
  r.u32();
  const std::uint64_t len = r.u64();
  // Tested before the buffer is allocated, so a damaged length cannot ask for more memory than the
  // state has bytes left.
  if (len > r.remaining()) r.fail("section '" + std::string(name) + "' truncated");
  std::vector<std::uint8_t> body(static_cast<std::size_t>(len));
  r.raw(body);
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
      // On Cortex-M, external interrupts start at exception 16, so exception 20 reads "IRQ 4".
      // Lower numbers without a case of their own are given as plain exception numbers.
      return exc >= 16 ? "IRQ " + std::to_string(exc - 16) : "exception " + std::to_string(exc);
  }
}

std::string at(std::uint32_t pc, const std::string& disasm) {
  return "at " + hex(pc) + (disasm.empty() ? "" : " (" + disasm + ")");
}

// "stacked on PSP at 0x20001FC0, EXC_RETURN 0xFFFFFFFD: r0 0x... xpsr 0x01000000".
std::string describe_frame(const FaultEvent& f) {
  if (!f.stacked) return "";
  // The order in which the core stacks an exception frame, from the lowest address up; frame[i]
  // belongs to kNames[i].
  static constexpr const char* kNames[8] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
  std::string s = std::string("stacked on ") + (f.on_psp ? "PSP" : "MSP") + " at " +
                  hex(f.frame_sp) + ", EXC_RETURN " + hex(f.exc_return) + ":";
  for (unsigned i = 0; i < 8; ++i) s += std::string(" ") + kNames[i] + " " + hex(f.frame[i]);
  return s;
}

// The stop in a line, with the fault that led to it and the frame that fault stacked.
std::string describe_stop(const StopEvent& e, const std::string& disasm,
                          const std::optional<FaultEvent>& fault) {
  const std::string where = at(e.pc, disasm);
  // Stays empty when no HardFault was recorded, and the cases below use that to leave out the part
  // about its origin.
  const std::string cause =
      fault ? "HardFault: " + fault->reason + " " + at(fault->pc, fault->disasm) : "";
  // The frame the fault stacked closes the line, after the stop it led to.
  const std::string frame =
      fault && fault->stacked ? "; the fault's frame: " + describe_frame(*fault) : "";
  switch (e.reason) {
    case Stop::lockup: {
      // Drops the eight characters of "lockup: ", because the returned line already opens with
      // "lockup in".
      std::string m = e.message.starts_with("lockup: ") ? e.message.substr(8) : e.message;
      return "lockup in " + exception_name(e.exception) + ": " + m + ", " + where +
             (cause.empty() ? "" : "; it began with " + cause + frame);
    }
    case Stop::hardfault_loop:
      // The cause opens the sentence when it is known; a plain "HardFault" stands in for it
      // otherwise.
      return (cause.empty() ? "HardFault" : cause) +
             "; the HardFault handler then spins on itself " + where + frame;
    case Stop::handler_loop:
      // The recorded fault is left out here: the handler that spins belongs to the exception in
      // the stop event, not necessarily to an earlier HardFault.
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

  // Sinks run one after another in the order they were added, within the call that raised the
  // event. A sink must not add another sink, since growing the vector would invalidate this loop.
  void emit(const BoardEvent& e) {
    for (auto& s : sinks) s(e);
  }
  // What the board does to a pin from outside: drives it, or closes a switch to ground.
  void drive_pin(PinRef p, Level l) {
    // Any level other than Low is driven high. This and ground_pin() set the same external state
    // of a pin, so the later call replaces the earlier one.
    gpio(chip, p.port)
        .set_external(p.pin, l == Level::Low ? External::DrivenLow : External::DrivenHigh);
  }
  void ground_pin(PinRef p, bool closed) {
    gpio(chip, p.port).set_external(p.pin, closed ? External::SwitchToGround : External::None);
  }

  // Members are constructed in this order, and the constructor depends on it: the board takes
  // `signals`, and the peer takes the chip's scheduler and the baud rate from the board's spec.
  // Moving `peer` above `board` would read a spec that does not exist yet.
  Chip chip;
  std::vector<std::string> paths;
  std::vector<ElfImage> images;
  std::vector<ImageId> image_ids;  // what a state records of the images
  std::uint64_t board_hash = 0;
  Signals signals;
  std::vector<std::function<void(const BoardEvent&)>> sinks;
  Board board;
  SerialPeer peer;
  // Stays "time" until the chip reports a stop; `why` and `hint` are filled at the same moment.
  std::string stop_reason = "time";
  std::string why, hint;
  // Kept because the stop arrives as a separate event, and describe_stop() needs the fault to tell
  // what led to it.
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
  image_ids = identify(paths);
  board_hash = spec_hash(board.spec());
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
  chip.on_stop([this](const StopEvent& stop) {
    StopEvent e = stop;
    // A semihosting exit stops with pc past its BKPT: name the BKPT.
    if (e.reason == Stop::exit && e.disasm.empty())
      if (const auto hi = chip.bus().peek8(e.pc - 1); hi && *hi == 0xBE) e.pc -= 2;
    stop_reason = to_string(e.reason);
    const std::string disasm = e.disasm.empty() ? chip.cpu().disassemble_at(e.pc) : e.disasm;
    why = describe_stop(e, disasm, fault);
    if (paths.size() == 1 && images.size() == 1)
      hint = one_image_hint(chip.bus(), images[0], e.pc, true);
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

// Changes no pin itself: it schedules one SwitchHold event for the start and, if `to` is given,
// one for the end. Without `to` the switch keeps its position until another hold changes it. An
// unknown label throws before anything is scheduled.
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
  // The event carries an index, not a pin, so the switch is looked up again. The search has no end
  // test and relies on switch_pin() returning the pin of a switch in this list.
  std::uint64_t index = 0;
  while (switches[index].pin != *pin) ++index;
  m.chip.scheduler().at(from, EventKind::SwitchHold, index << 1 | (low ? 1 : 0));
  // The end always opens the switch, whatever `low` was. An end before the start is moved up to
  // it: from 100 to 50 schedules both events at 100.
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
const std::vector<ElfImage>& Machine::images() const {
  return impl_->images;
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
  s.bytes_out = m.peer.decoded_count();
  s.bytes_in = m.peer.sent_count();
  // Read once and used for both the reason and the explanation. The stored texts outlive a resume,
  // so they are reported only while the chip is actually stopped.
  const bool stopped = m.chip.stopped();  // a debugger resumes from BKPT
  s.stop = stopped ? m.stop_reason : "time";
  if (stopped) s.why = m.why, s.hint = m.hint;
  s.contentions = m.board.contentions();
  s.watchdog_resets = m.chip.watchdog_resets();
  s.not_modelled = m.chip.not_modelled();
  // Adding half a period rounds to the nearest hertz instead of down. With 1000 ticks per second
  // and a period of 6, (1000 + 3) / 6 gives 167, where plain division gives 166. A zero period
  // skips the division and leaves core_hz at its default.
  if (const Time p = m.chip.cpu().cycle_period()) s.core_hz = (kTicksPerSecond + p / 2) / p;
  return s;
}

const std::vector<std::pair<Time, std::uint8_t>>& Machine::uart_out() const {
  return impl_->peer.decoded();
}
const std::vector<std::pair<Time, std::uint8_t>>& Machine::uart_in() const {
  return impl_->peer.sent();
}
void Machine::forget_uart_before(Time t) {
  impl_->peer.forget_before(t);
}
bool Machine::led_shown(int slot) const {
  return impl_->board.led_shown(slot);
}
std::uint64_t Machine::gates() const {
  return impl_->board.gates();
}

// Writes the mark, the version, a header that identifies images and board, and then the chip,
// board, peer and machine sections. load_state() reads them in this same order, so a change here
// needs the matching change there.
std::vector<std::uint8_t> Machine::save_state() const {
  const Impl& m = *impl_;
  StateWriter w;
  // Written byte by byte without a length, so load_state() can compare the first 16 bytes before
  // it interprets anything.
  for (const char c : kMagic) w.u8(static_cast<std::uint8_t>(c));
  w.u32(kFormatVersion);
  w.begin("header", 1);
  w.u64(m.image_ids.size());
  for (const ImageId& id : m.image_ids) w.str(id.name), w.u64(id.hash);
  w.str(m.board.spec().name);
  w.u64(m.board_hash);
  w.end();
  m.chip.save(w);
  m.board.save(w);
  m.peer.save(w);
  w.begin("machine", 1);
  w.str(m.stop_reason);
  w.str(m.why);
  w.str(m.hint);
  // The flag tells the reader whether the three fault fields follow. Of the fault, only pc, reason
  // and disassembly are stored, not the stacked frame.
  w.b(m.fault.has_value());
  if (m.fault) w.u32(m.fault->pc), w.str(m.fault->reason), w.str(m.fault->disasm);
  w.end();
  return w.take();
}

void Machine::load_state(std::span<const std::uint8_t> state) {
  Impl& m = *impl_;
  // The size is tested first, so the comparison never reads past the end of a short input.
  if (state.size() < sizeof kMagic || std::memcmp(state.data(), kMagic, sizeof kMagic) != 0)
    throw StateError("not a boardsim state (it does not start with 'BOARDSIM STATE')");
  StateReader r(state.subspan(sizeof kMagic));
  std::uint32_t version = 0;
  try {
    // A state that ends inside the version number gets a message of its own in place of the
    // reader's.
    version = r.u32();
  } catch (const StateError&) {
    throw StateError("truncated after the boardsim state mark");
  }
  if (version != kFormatVersion)
    throw StateError("a boardsim state of format version " + std::to_string(version) +
                     "; this boardsim reads version " + std::to_string(kFormatVersion));

  r.begin("header", 1);
  const std::size_t n = r.count(16);
  // Tested before the loop, which uses the saved count to index this machine's images.
  if (n != m.image_ids.size())
    r.fail("saved with " + std::to_string(n) + " image(s), this machine runs " +
           std::to_string(m.image_ids.size()));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = r.str();
    const std::uint64_t hash = r.u64();
    const ImageId& here = m.image_ids[i];
    // Images are compared by position as well as content: the same files passed in another order
    // are refused.
    if (hash != here.hash)
      throw StateError("image " + std::to_string(i + 1) + " (" + here.name + "): its hash " +
                       hash_text(here.hash) + " differs from the saved image's (" + name + ", " +
                       hash_text(hash) + "): the state was saved with another image");
  }
  const std::string board_name = r.str();
  const std::uint64_t board_hash = r.u64();
  // The hash already covers the board's name; comparing both lets the message show which of them
  // differs.
  if (board_name != m.board.spec().name || board_hash != m.board_hash)
    throw StateError("saved with board '" + board_name + "' (spec hash " + hash_text(board_hash) +
                     "), this machine runs board '" + m.board.spec().name + "' (spec hash " +
                     hash_text(m.board_hash) + ")");
  r.end();

  // Everything after the chip is read and checked first, the chip then loads (checking itself
  // on a spare first), and only then does anything change.
  StateReader rest = r;
  // `rest` is a copy that reads ahead, while `r` stays at the start of the chip section for
  // m.chip.load() further down. Reading with `r` here would leave the chip nothing to load.
  skip_section(rest, "chip");
  Board::Saved board = m.board.read_state(rest);
  SerialPeer::Saved peer = m.peer.read_state(rest);
  rest.begin("machine", 1);
  std::string stop_reason = rest.str(), why = rest.str(), hint = rest.str();
  std::optional<FaultEvent> fault;
  if (rest.b()) {
    FaultEvent f;
    f.pc = rest.u32();
    f.reason = rest.str();
    f.disasm = rest.str();
    fault = std::move(f);
  }
  rest.end();
  // Leftover bytes mean the state does not have the expected layout, so it is refused while the
  // machine is still unchanged.
  if (!rest.at_end()) throw StateError("bytes after the last section");

  // The chip goes first because its load can still reject the state, and at this point neither
  // peer nor board has been touched.
  m.chip.load(r);
  m.peer.restore(std::move(peer));
  // Needs the chip's restored time, so it must come after the chip's load.
  m.board.restore(board, m.chip.now());
  m.stop_reason = std::move(stop_reason);
  m.why = std::move(why);
  m.hint = std::move(hint);
  m.fault = std::move(fault);
}

Chip& Machine::chip() {
  return impl_->chip;
}
void Machine::reset() {
  impl_->chip.reset();
}

void Machine::reload() {
  impl_->chip.load(impl_->paths);
  // The files may have changed on disk, so their hashes are taken again. Otherwise a state saved
  // after the reload would identify the earlier contents.
  impl_->image_ids = identify(impl_->paths);
  impl_->chip.reset();
}

std::string one_image_hint(Bus& bus, const ElfImage& image, std::uint32_t stop_pc, bool on_board) {
  constexpr std::uint32_t kErased = 0xFFFFFFFFu, kFirmwareBase = 0x0800'4000;
  if ((stop_pc | 1u) != kErased) return "";  // it did not run into an erased vector
  std::uint32_t lo = kErased, hi = 0;
  for (const ElfSegment& s : image.segments) {
    if (s.bytes.empty() || s.addr < Bus::kFlashBase || s.addr >= Bus::kFlashBase + Bus::kFlashSize)
      continue;
    lo = std::min(lo, s.addr);
    hi = std::max<std::uint32_t>(hi, s.addr + static_cast<std::uint32_t>(s.bytes.size()));
  }
  if (lo == kErased) return "";
  const std::string& p = image.path;
  if (bus.peek32(Bus::kFlashBase) == kErased)
    return "nothing at the start of flash (" + hex(Bus::kFlashBase) +
           "), where the core reads its vectors at reset: " + p + " has its vector table at " +
           hex(lo) + ", for a starter to boot; " +
           (on_board ? "pass the starter first: " : "run it on the board after the starter: ") +
           "boardsim STARTER.elf " + p;
  if (hi <= kFirmwareBase && bus.peek32(kFirmwareBase) == kErased)
    return p + " hands over to a firmware at " + hex(kFirmwareBase) + ", where flash is erased; " +
           (on_board ? "pass the firmware after it: " : "run it on the board with the firmware: ") +
           "boardsim " + p + " FIRMWARE.elf";
  return "";
}

}  // namespace sim
