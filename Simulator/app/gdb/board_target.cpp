// The board under the debugger. Without watchpoints it runs at full speed, breakpoints watched
// by the core itself; with a watchpoint it goes one instruction at a time through the chip's
// run loop. Either way every cycle and event stays where an undebugged run puts them.
#include "app/gdb/board_target.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "chip/chip.h"
#include "chip/registers.h"
#include "session/times.h"
#include "soc/state.h"

namespace sim::gdb {
namespace {

// Cycles a single step may sleep (WFI with nothing due) before it reports back anyway.
constexpr std::uint64_t kStepSleepBudget = 48'000'000;

bool overlaps(std::uint32_t a, std::uint32_t n, std::uint32_t b, std::uint32_t m) {
  return std::uint64_t{a} < std::uint64_t{b} + m && std::uint64_t{b} < std::uint64_t{a} + n;
}

bool watch_hits(WatchKind k, bool write) {
  return k == WatchKind::Access || (k == WatchKind::Write) == write;
}

}  // namespace

std::optional<Access> data_access(const sim::Cpu& cpu, std::uint16_t op) {
  const auto r = [&](unsigned i) { return cpu.reg(i & 7); };
  const auto count = [&](unsigned list) { return 4u * std::popcount(list); };
  if ((op >> 12) == 0b0101) {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    const unsigned k = (op >> 9) & 7;
    return Access{r(op >> 3) + r(op >> 6), kSize[k], k < 3};
  }
  if ((op >> 13) == 0b011) {  // STR/LDR(B) immediate
    const bool byte = op & 0x1000;
    const std::uint32_t imm = (op >> 6) & 31;
    return Access{r(op >> 3) + (byte ? imm : imm * 4), byte ? 1u : 4u, !(op & 0x800)};
  }
  if ((op >> 12) == 0b1000)  // STRH/LDRH immediate
    return Access{r(op >> 3) + ((op >> 6) & 31) * 2, 2, !(op & 0x800)};
  if ((op >> 12) == 0b1001)  // SP-relative
    return Access{cpu.sp() + (op & 0xFF) * 4u, 4, !(op & 0x800)};
  if ((op >> 11) == 0b01001)  // LDR literal
    return Access{((cpu.pc() + 4) & ~3u) + (op & 0xFF) * 4u, 4, false};
  if ((op >> 9) == 0b1011010) {  // PUSH
    const std::uint32_t n = count((op & 0xFF) | (op & 0x100 ? 1u << 8 : 0));
    return Access{cpu.sp() - n, n, true};
  }
  if ((op >> 9) == 0b1011110)  // POP
    return Access{cpu.sp(), count((op & 0xFF) | (op & 0x100 ? 1u << 8 : 0)), false};
  if ((op >> 12) == 0b1100 && (op & 0xFF))  // STM / LDM
    return Access{r(op >> 8), count(op & 0xFF), !(op & 0x800)};
  return std::nullopt;
}

BoardTarget::BoardTarget(Session& session)
    : m_(&session.machine()),
      chip_(session.machine().chip()),
      end_(session.end()),
      semihost_(session.semihost()),
      session_(&session) {
  bkpt_halted_before_ = chip_.cpu().bkpt_halts();
  chip_.cpu().set_bkpt_halts(true);
  checkpoint();
  newest_ = here();
  traced_ = newest_.cycles;
}

BoardTarget::BoardTarget(sim::Chip& chip, std::vector<std::string> images,
                         std::vector<sim::ElfImage> elves, std::uint64_t max_cycles,
                         const sim::Semihost* semihost)
    : chip_(chip), semihost_(semihost), images_(std::move(images)), elves_(std::move(elves)) {
  const std::uint64_t now = chip_.cpu().cycles();
  cycle_end_ = max_cycles > ~std::uint64_t{0} - now ? ~std::uint64_t{0} : now + max_cycles;
  bkpt_halted_before_ = chip_.cpu().bkpt_halts();
  chip_.cpu().set_bkpt_halts(true);
  checkpoint();
  newest_ = here();
  traced_ = newest_.cycles;
}

BoardTarget::~BoardTarget() {
  detached();
}

void BoardTarget::attached() {
  chip_.cpu().set_bkpt_halts(true);
  // The run went on without a debugger since the last one left: the history goes on from
  // here (what the serial terminal sent meanwhile came through uart_rx, recorded).
  const Pos p = here();
  if (p.cycles > newest_.cycles) newest_ = p;
  traced_ = std::max(traced_, p.cycles);
}

void BoardTarget::detached() {
  // The run goes on after the debugger from the furthest point it reached.
  try {
    return_to_present();
  } catch (const std::exception&) {  // a trace write error: the session reports it at its end
  }
  // A BKPT behaves as it did before the debugger (on the board: it faults), and no breakpoint
  // or watchpoint is left.
  if (!bkpt_halted_before_ && chip_.cpu().stop() == sim::Stop::bkpt) resume_core();
  chip_.cpu().set_bkpt_halts(bkpt_halted_before_);
  chip_.cpu().set_breakpoints({});
  watches_.clear();
  slice_ended_ = false;
}

std::uint32_t BoardTarget::read_register(Reg r) {
  const sim::Cpu& c = chip_.cpu();
  const auto n = static_cast<unsigned>(r);
  if (n <= static_cast<unsigned>(Reg::Pc)) return c.reg(n);
  switch (r) {
    case Reg::Xpsr:
      return c.xpsr();
    case Reg::Msp:
      return c.msp();
    case Reg::Psp:
      return c.psp();
    case Reg::Primask:
      return c.primask();
    case Reg::Control:
      return c.control();
    default:
      return 0;
  }
}

void BoardTarget::write_register(Reg r, std::uint32_t value) {
  Input in{Input::Kind::Register, {}, static_cast<std::uint32_t>(r), {}, {}};
  for (int i = 0; i < 4; ++i) in.bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  record(std::move(in));
}

namespace {

void set_register(sim::Cpu& c, Reg r, std::uint32_t value) {
  const auto n = static_cast<unsigned>(r);
  if (n <= static_cast<unsigned>(Reg::Pc)) {
    c.set_reg(n, value);
    return;
  }
  switch (r) {
    case Reg::Xpsr:
      c.set_xpsr(value);
      break;
    case Reg::Msp:
      c.set_msp(value);
      break;
    case Reg::Psp:
      c.set_psp(value);
      break;
    case Reg::Primask:
      c.set_primask(value & 1);
      break;
    case Reg::Control:
      c.set_control(value);
      break;
    default:
      break;
  }
}

}  // namespace

bool BoardTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  return chip_.bus().debug_read(address, out);
}

bool BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  return record({Input::Kind::Memory, {}, address, {data.begin(), data.end()}, {}});
}

void BoardTarget::resume_core() {
  chip_.cpu().clear_stop();  // halted at BKPT: runs on from pc
}

std::optional<StopReply> BoardTarget::halted() {
  const sim::Cpu& c = chip_.cpu();
  switch (c.stop()) {
    case sim::Stop::none:
      break;
    case sim::Stop::bkpt:
      return StopReply(StopReply::Kind::Bkpt);
    case sim::Stop::exit: {
      StopReply s(StopReply::Kind::Exited);
      s.status = semihost_ && semihost_->exit_status() ? *semihost_->exit_status() : 0;
      s.note = "the program ended: " + c.stop_event().message;
      return s;
    }
    default: {
      StopReply s(StopReply::Kind::Lockup);
      s.note = m_ ? m_->stats().why : c.stop_event().message;  // with the fault that led there
      return s;
    }
  }
  if (chip_.now() >= end_ || c.cycles() >= cycle_end_) {
    StopReply s(StopReply::Kind::Exited);
    s.note = m_ ? "the run reached its end (--time)" : "the run reached its cycle limit";
    return s;
  }
  return std::nullopt;
}

StopReply BoardTarget::step_one(std::uint64_t budget) {
  sim::Cpu& c = chip_.cpu();
  const std::uint64_t executed = c.instructions();
  const std::uint32_t pc = c.pc();
  std::optional<Access> access;
  if (!watches_.empty()) {
    std::uint16_t op = 0;
    if (chip_.bus().fetch16(pc, op)) access = data_access(c, op);
  }
  const std::uint64_t start = c.cycles();
  while (true) {
    if (c.sleeping()) {
      // Asleep: on to the next event (or the budget), which may wake it.
      const sim::Time cap = sim::sat_add(chip_.now(), sim::sat_mul(budget, c.cycle_period()));
      chip_.run_until(std::min({end_, chip_.scheduler().next_time(), cap}));
    } else {
      chip_.run_cycles(1);
    }
    if (auto s = halted()) {
      if (s->kind != StopReply::Kind::Exited || c.instructions() == executed) return *s;
    }
    if (c.instructions() != executed) break;                       // it ran
    if (c.pc() != pc) return StopReply(StopReply::Kind::Stepped);  // an exception was taken
    if (c.cycles() - start >= budget) return StopReply(StopReply::Kind::Stepped);  // still asleep
  }
  if (access) {
    for (const Watch& w : watches_)
      if (watch_hits(w.kind, access->write) &&
          overlaps(access->address, access->length, w.address, w.length))
        return StopReply(StopReply::Kind::Watchpoint, w.kind, w.address);
  }
  if (auto s = halted()) return *s;
  return StopReply(StopReply::Kind::Stepped);
}

void BoardTarget::run_slice(std::uint64_t cycles) {
  sim::Cpu& c = chip_.cpu();
  if (!m_) {
    chip_.run_cycles(std::min(cycles, cycle_end_ - c.cycles()));
    return;
  }
  const sim::Time t = sim::sat_add(chip_.now(), sim::sat_mul(cycles, c.cycle_period()));
  chip_.run_until(std::min(end_, t));
}

StopReply BoardTarget::resume(std::uint64_t cycles) {
  resume_core();
  if (auto s = halted()) return *s;
  if (here().cycles < newest_.cycles || here().cycles < traced_)
    return forward_in_past(false, cycles);
  if (serial_input_) {
    std::vector<RxByte> typed;
    for (const std::uint8_t b : serial_input_()) typed.push_back({b, RxMark::None});
    if (!typed.empty()) uart_rx(typed);
  }
  StopReply s = resume_present(cycles);
  after_forward();
  return s;
}

StopReply BoardTarget::resume_present(std::uint64_t cycles) {
  sim::Cpu& c = chip_.cpu();
  if (c.breakpoints().empty() && watches_.empty()) {
    run_slice(cycles);
    if (auto s = halted()) return *s;
    return StopReply(StopReply::Kind::Running);
  }
  const std::uint64_t start = c.cycles();
  // A breakpoint where the debugger resumes is passed; one where the last slice ran out is not.
  bool first = !slice_ended_;
  slice_ended_ = false;
  if (watches_.empty()) {
    // Breakpoints only: the core pauses at them, at full speed.
    if (first) {
      const StopReply s = step_one(cycles);
      if (s.kind != StopReply::Kind::Stepped) return s;
    }
    if (c.cycles() - start < cycles) {
      c.arm_breakpoints(true);
      run_slice(cycles - (c.cycles() - start));
      c.arm_breakpoints(false);
      if (c.at_breakpoint()) return StopReply(StopReply::Kind::Breakpoint);
      if (auto s = halted()) return *s;
    }
    slice_ended_ = true;
    return StopReply(StopReply::Kind::Running);
  }
  while (c.cycles() - start < cycles) {
    if (!first && c.is_breakpoint(c.pc())) return StopReply(StopReply::Kind::Breakpoint);
    first = false;
    const StopReply s = step_one(cycles);
    if (s.kind != StopReply::Kind::Stepped) return s;
  }
  slice_ended_ = true;
  return StopReply(StopReply::Kind::Running);
}

StopReply BoardTarget::step() {
  resume_core();
  if (auto s = halted()) return *s;
  if (here().cycles < newest_.cycles || here().cycles < traced_) return forward_in_past(true, 0);
  slice_ended_ = false;
  const StopReply s = step_one(kStepSleepBudget);
  after_forward();
  return s;
}

// The core keeps the breakpoints (a repeated insert or removal changes nothing).
bool BoardTarget::insert_breakpoint(std::uint32_t address, bool) {
  sim::Cpu& c = chip_.cpu();
  if (c.breakpoints().size() >= kMaxBreakpoints && !c.is_breakpoint(address & ~1u)) return false;
  c.insert_breakpoint(address & ~1u);
  return true;
}

bool BoardTarget::remove_breakpoint(std::uint32_t address, bool) {
  chip_.cpu().remove_breakpoint(address & ~1u);
  return true;
}

bool BoardTarget::insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  const Watch w{kind, address, length};
  if (std::find(watches_.begin(), watches_.end(), w) == watches_.end()) watches_.push_back(w);
  return true;
}

bool BoardTarget::remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  std::erase(watches_, Watch{kind, address, length});
  return true;
}

void BoardTarget::reset() {
  record({Input::Kind::Reset, {}, 0, {}, {}});
}

void BoardTarget::reset_now() {
  if (m_) {
    m_->reset();
    return;
  }
  chip_.reset();
}

void BoardTarget::reload() {
  record({Input::Kind::Reload, {}, 0, {}, {}});
}

void BoardTarget::reload_now() {
  if (m_) {
    m_->reload();
    return;
  }
  chip_.load(images_);
  chip_.reset();
}

Clock BoardTarget::clock() const {
  const sim::Cpu& c = chip_.cpu();
  return {chip_.now(), c.cycles(), c.instructions()};
}

std::optional<std::uint32_t> BoardTarget::register_address(std::string_view name,
                                                           std::string& problem) {
  if (const auto r = sim::find_register(chip_, name)) return r->address;
  problem = sim::register_problem(chip_, name);
  return std::nullopt;
}

std::optional<std::uint32_t> BoardTarget::symbol_address(std::string_view name) {
  const auto s = m_ ? m_->symbol_info(name) : find_symbol_info(elves_, name);
  if (s) return symbol_start(*s);
  return std::nullopt;
}

void BoardTarget::uart_rx(const std::vector<RxByte>& bytes) {
  if (!m_) throw std::runtime_error("the chip alone (--bare) has no serial peer");
  record({Input::Kind::Serial, {}, 0, {}, bytes});
}

End serve(Session& session, std::ostream& log, std::function<bool()> stop_check,
          std::function<std::vector<std::uint8_t>()> serial_input) {
  BoardTarget target(session);
  if (serial_input) target.set_serial_input(std::move(serial_input));
  Server server(target, parse_listen_address(session.config().debugger), log);
  server.set_stop_check(std::move(stop_check));
  return server.run();
}

// ---- History ------------------------------------------------------------------------------

namespace {

// Cycles short of a point to which a re-run goes at full speed; the rest it goes a cycle at a
// time, so as to land on the point (more than the longest instruction or exception entry).
constexpr std::uint64_t kApproach = 64;
constexpr std::uint64_t kNone = ~std::uint64_t{0};
// How far past its checkpoint a point reached going back gets a checkpoint of its own.
constexpr std::uint64_t kKeepAfter = 2'000'000;

// Cycles to run at full speed toward a point `gap` cycles ahead without passing it. A run
// counts its cycles at the clock it starts with until its next event, so a clock that speeds
// up on the way (8 MHz to at most 64 MHz) runs up to 8 times as many: an eighth at a time.
std::uint64_t chunk_toward(std::uint64_t gap) {
  return gap > kApproach ? std::max<std::uint64_t>((gap - kApproach) / 8, 1) : 1;
}

}  // namespace

BoardTarget::Pos BoardTarget::here() const {
  const sim::Cpu& c = chip_.cpu();
  return {c.cycles(), c.instructions(), chip_.now()};
}

std::vector<std::uint8_t> BoardTarget::save() const {
  if (m_) return m_->save_state();
  sim::StateWriter w;
  chip_.save(w);
  return w.take();
}

void BoardTarget::load(const Checkpoint& c) {
  if (session_) session_->set_traces_muted(true);
  if (m_) {
    m_->load_state(c.state);
  } else {
    sim::StateReader r(c.state);
    chip_.load(r);
  }
  slice_ended_ = false;
}

void BoardTarget::checkpoint() {
  const sim::Cpu& c = chip_.cpu();
  if (!checkpoints_.empty() && checkpoints_.back().pos.cycles >= c.cycles()) return;
  checkpoints_.push_back({here(), save()});
  checkpoint_bytes_ += checkpoints_.back().state.size();
  work_mark_ = c.instructions() - c.skipped_instructions();
  stepped_mark_ = c.cycles();
  // Over the cap: every other checkpoint of the older half goes, the first one (the start of
  // the history) and the newer half stay, so the span stays and older points get sparser.
  while (checkpoint_bytes_ > history_bytes_ && checkpoints_.size() > 3) {
    const std::size_t half = checkpoints_.size() / 2;
    std::vector<Checkpoint> kept;
    kept.reserve(checkpoints_.size());
    checkpoint_bytes_ = 0;
    for (std::size_t i = 0; i < checkpoints_.size(); ++i) {
      if (i > 0 && i < half && i % 2 == 1) {
        ++thinned_;
        continue;
      }
      checkpoint_bytes_ += checkpoints_[i].state.size();
      kept.push_back(std::move(checkpoints_[i]));
    }
    checkpoints_ = std::move(kept);
  }
}

void BoardTarget::maybe_checkpoint() {
  const sim::Cpu& c = chip_.cpu();
  const std::uint64_t executed = c.instructions() - c.skipped_instructions();
  if (executed < work_mark_) work_mark_ = executed;  // counts from a loaded state
  if (executed - work_mark_ >= kCheckpointInstructions ||
      (!watches_.empty() && c.cycles() - stepped_mark_ >= kCheckpointSteppedCycles))
    checkpoint();
}

void BoardTarget::update_mute() {
  if (session_) session_->set_traces_muted(here().cycles < traced_);
}

void BoardTarget::after_forward() {
  const Pos p = here();
  if (p.cycles >= newest_.cycles) {
    newest_ = p;
    maybe_checkpoint();
  }
  traced_ = std::max(traced_, p.cycles);
  update_mute();
}

bool BoardTarget::apply(const Input& in) {
  switch (in.kind) {
    case Input::Kind::Memory:
      return !chip_.bus().debug_write(in.address, in.bytes);
    case Input::Kind::Register: {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in.bytes[i]) << (8 * i);
      set_register(chip_.cpu(), Reg{in.address}, v);
      return true;
    }
    case Input::Kind::Serial:
      for (const RxByte& b : in.serial) m_->uart_send(chip_.now(), b.value, b.mark);
      return true;
    case Input::Kind::Reset:
      reset_now();
      return true;
    case Input::Kind::Reload:
      reload_now();
      return true;
  }
  return false;
}

bool BoardTarget::record(Input in) {
  in.pos = here();
  const std::uint64_t now = in.pos.cycles;
  if (now < newest_.cycles) {
    // A change in the past: the future recorded from here on is no longer the one to come.
    std::erase_if(inputs_, [&](const Input& i) { return i.pos.cycles > now; });
    while (checkpoints_.size() > 1 && checkpoints_.back().pos.cycles > now) {
      checkpoint_bytes_ -= checkpoints_.back().state.size();
      checkpoints_.pop_back();
    }
    newest_ = in.pos;
  }
  const bool ok = apply(in);
  inputs_.push_back(std::move(in));
  // A checkpoint here holds the state with what came here.
  if (checkpoints_.back().pos.cycles == now) {
    checkpoint_bytes_ -= checkpoints_.back().state.size();
    checkpoints_.back().state = save();
    checkpoint_bytes_ += checkpoints_.back().state.size();
  }
  return ok;
}

void BoardTarget::apply_inputs_here() {
  const std::uint64_t now = here().cycles;
  for (const Input& in : inputs_)
    if (in.pos.cycles == now) apply(in);
}

std::uint64_t BoardTarget::next_input_after(std::uint64_t cycles) const {
  for (const Input& in : inputs_)
    if (in.pos.cycles > cycles) return in.pos.cycles;
  return kNone;
}

void BoardTarget::reach(std::uint64_t cycles) {
  sim::Cpu& c = chip_.cpu();
  while (c.cycles() < cycles) {
    const std::uint64_t before = c.cycles();
    chip_.run_cycles(chunk_toward(cycles - before));
    if (c.stop() == sim::Stop::bkpt) {
      resume_core();  // a BKPT met again on the way: gdb saw it then
      if (c.cycles() == before) break;
      continue;
    }
    if (c.stop() != sim::Stop::none || c.cycles() == before) break;
  }
}

void BoardTarget::replay_to(const Pos& p) {
  replaying_ = true;
  while (here().cycles < p.cycles && !chip_.stopped()) {
    const std::uint64_t next = next_input_after(here().cycles);
    reach(std::min(next, p.cycles));
    if (here().cycles == next) apply_inputs_here();
    if (here().cycles < std::min(next, p.cycles)) break;  // the core stopped on the way
  }
  replaying_ = false;
}

StopReply BoardTarget::scan_to(std::uint64_t cycles, bool pass_first) {
  sim::Cpu& c = chip_.cpu();
  const auto step = [&] { return step_one(kStepSleepBudget); };
  if (!watches_.empty()) {
    bool first = pass_first;
    while (c.cycles() < cycles) {
      if (!first && c.is_breakpoint(c.pc())) return StopReply(StopReply::Kind::Breakpoint);
      first = false;
      const StopReply s = step();
      if (s.kind != StopReply::Kind::Stepped) return s;
    }
    return StopReply(StopReply::Kind::Running);
  }
  if (c.breakpoints().empty()) {
    reach(cycles);
    if (auto s = halted()) return *s;
    return StopReply(StopReply::Kind::Running);
  }
  if (pass_first && c.cycles() < cycles) {
    const StopReply s = step();
    if (s.kind != StopReply::Kind::Stepped) return s;
  }
  while (c.cycles() < cycles) {
    const std::uint64_t gap = cycles - c.cycles();
    if (gap > kApproach) {
      c.arm_breakpoints(true);
      chip_.run_cycles(chunk_toward(gap));
      c.arm_breakpoints(false);
      if (c.at_breakpoint()) return StopReply(StopReply::Kind::Breakpoint);
      if (auto s = halted()) return *s;
    } else {
      if (c.is_breakpoint(c.pc())) return StopReply(StopReply::Kind::Breakpoint);
      const StopReply s = step();
      if (s.kind != StopReply::Kind::Stepped) return s;
    }
  }
  return StopReply(StopReply::Kind::Running);
}

StopReply BoardTarget::forward_in_past(bool single, std::uint64_t cycles) {
  update_mute();
  const Pos start = here();
  std::uint64_t limit = next_input_after(start.cycles);
  if (start.cycles < newest_.cycles) limit = std::min(limit, newest_.cycles);
  if (start.cycles < traced_) limit = std::min(limit, traced_);
  StopReply s;
  if (single) {
    slice_ended_ = false;
    s = step_one(kStepSleepBudget);
  } else {
    const bool pass = !slice_ended_;
    slice_ended_ = false;
    const std::uint64_t budget =
        cycles > kNone - start.cycles ? kNone : std::max(start.cycles + cycles, start.cycles + 1);
    s = scan_to(std::min(limit, budget), pass);
    if (s.kind == StopReply::Kind::Running) slice_ended_ = true;
  }
  if (here().cycles == limit) apply_inputs_here();
  after_forward();
  return s;
}

std::size_t BoardTarget::checkpoint_before(std::uint64_t cycles) const {
  std::size_t k = 0;
  while (k + 1 < checkpoints_.size() && checkpoints_[k + 1].pos.cycles < cycles) ++k;
  return k;
}

StopReply BoardTarget::at_begin() {
  load(checkpoints_.front());
  update_mute();
  return StopReply(StopReply::Kind::HistoryBegin);
}

StopReply BoardTarget::reverse_step() {
  const Pos p = here();
  if (p.cycles <= checkpoints_.front().pos.cycles) return StopReply(StopReply::Kind::HistoryBegin);
  const std::size_t k = checkpoint_before(p.cycles);
  const Checkpoint& from = checkpoints_[k];
  // The point a step before p: the last one a step leads from to p (or past it).
  load(from);
  replay_to({p.cycles > kApproach ? p.cycles - kApproach : 0, 0, 0});
  Pos before = here();
  replaying_ = true;
  while (here().cycles < p.cycles) {
    before = here();
    resume_core();
    step_one(kStepSleepBudget);
    apply_inputs_here();
    if (here().cycles == before.cycles) break;
  }
  replaying_ = false;
  load(from);
  replay_to(before);
  keep_here(k);
  update_mute();
  return StopReply(StopReply::Kind::Stepped);
}

void BoardTarget::keep_here(std::size_t k) {
  // Far from the checkpoint it came from, the point where going back stopped gets one of its
  // own: the next step back starts there (a run of reverse-stepi re-runs little).
  const Pos p = here();
  if (p.cycles - checkpoints_[k].pos.cycles < kKeepAfter) return;
  if (k + 1 < checkpoints_.size() && checkpoints_[k + 1].pos.cycles <= p.cycles) return;
  checkpoints_.insert(checkpoints_.begin() + static_cast<std::ptrdiff_t>(k) + 1, {p, save()});
  checkpoint_bytes_ += checkpoints_[k + 1].state.size();
}

StopReply BoardTarget::reverse_resume() {
  const Pos p = here();
  if (p.cycles <= checkpoints_.front().pos.cycles) return StopReply(StopReply::Kind::HistoryBegin);
  using Kind = StopReply::Kind;
  // From the nearest checkpoint back, one stretch between checkpoints at a time: the last stop
  // a forward run meets in it before p, if any.
  for (std::size_t k = checkpoint_before(p.cycles) + 1; k-- > 0;) {
    const Checkpoint& from = checkpoints_[k];
    const std::uint64_t end =
        k + 1 < checkpoints_.size() ? std::min(p.cycles, checkpoints_[k + 1].pos.cycles) : p.cycles;
    load(from);
    replaying_ = true;
    std::optional<std::pair<Pos, StopReply>> last;
    bool pass = false;  // a breakpoint at the checkpoint's own pc is met there
    while (here().cycles < end) {
      const std::uint64_t next = next_input_after(here().cycles);
      const StopReply s = scan_to(std::min(end, next), pass);
      pass = true;
      if (s.kind == Kind::Breakpoint || s.kind == Kind::Watchpoint || s.kind == Kind::Bkpt) {
        if (here().cycles < p.cycles) last = {here(), s};
        if (s.kind == Kind::Bkpt) resume_core();
        continue;
      }
      if (s.kind != Kind::Running) break;  // the core stopped for good
      if (here().cycles == next) {
        // Where something came from outside: a breakpoint here is met as it was then.
        if (next < p.cycles && chip_.cpu().is_breakpoint(chip_.cpu().pc()))
          last = {here(), StopReply(Kind::Breakpoint)};
        apply_inputs_here();
      }
    }
    replaying_ = false;
    if (last) {
      load(from);
      replay_to(last->first);
      keep_here(k);
      update_mute();
      return last->second;
    }
  }
  return at_begin();
}

void BoardTarget::return_to_present() {
  if (here().cycles < newest_.cycles) {
    if (session_) session_->set_traces_muted(true);
    replay_to(newest_);
  }
  // A new future runs on, muted, to where the traces end, so that the run after the debugger
  // is traced again.
  if (here().cycles < traced_ && !chip_.stopped()) {
    if (session_) session_->set_traces_muted(true);
    reach(traced_);
    after_forward();
  }
  update_mute();
}

std::string BoardTarget::history_summary() {
  const Checkpoint& first = checkpoints_.front();
  const Pos now = here();
  std::string s = "history: from " + format_seconds(first.pos.time) + " (cycle " +
                  std::to_string(first.pos.cycles) + ") to " + format_seconds(newest_.time) +
                  " (cycle " + std::to_string(newest_.cycles) + "); the core is at " +
                  format_seconds(now.time) + (now.cycles < newest_.cycles ? ", in the past" : "") +
                  "\n";
  s += "checkpoints: " + std::to_string(checkpoints_.size()) + ", " +
       std::to_string((checkpoint_bytes_ + 1023) / 1024) + " KiB of at most " +
       std::to_string(history_bytes_ >> 10) + " KiB";
  if (thinned_) s += " (" + std::to_string(thinned_) + " older ones thinned out)";
  s += "; " + std::to_string(inputs_.size()) + " inputs from outside recorded\n";
  return s;
}

}  // namespace sim::gdb
