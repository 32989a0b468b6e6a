// The board under the debugger. Without watchpoints it runs at full speed, breakpoints watched
// by the core itself; with a watchpoint it goes one instruction at a time through the chip's
// run loop. Either way every cycle and event stays where an undebugged run puts them.
#include "app/gdb/board_target.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "chip/chip.h"
#include "chip/registers.h"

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
      semihost_(session.semihost()) {
  bkpt_halted_before_ = chip_.cpu().bkpt_halts();
  chip_.cpu().set_bkpt_halts(true);
}

BoardTarget::BoardTarget(sim::Chip& chip, std::vector<std::string> images,
                         std::vector<sim::ElfImage> elves, std::uint64_t max_cycles,
                         const sim::Semihost* semihost)
    : chip_(chip), semihost_(semihost), images_(std::move(images)), elves_(std::move(elves)) {
  const std::uint64_t now = chip_.cpu().cycles();
  cycle_end_ = max_cycles > ~std::uint64_t{0} - now ? ~std::uint64_t{0} : now + max_cycles;
  bkpt_halted_before_ = chip_.cpu().bkpt_halts();
  chip_.cpu().set_bkpt_halts(true);
}

BoardTarget::~BoardTarget() {
  detached();
}

void BoardTarget::attached() {
  chip_.cpu().set_bkpt_halts(true);
}

void BoardTarget::detached() {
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
  sim::Cpu& c = chip_.cpu();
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

bool BoardTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  return chip_.bus().debug_read(address, out);
}

bool BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  sim::Bus& bus = chip_.bus();
  const std::uint64_t end = std::uint64_t{address} + data.size();
  const auto inside = [&](std::uint32_t base, std::uint32_t size) {
    return address >= base && end <= std::uint64_t{base} + size;
  };
  // Flash and SRAM take the bytes as they are (flash as gdb's load programs it).
  if (inside(sim::Bus::kFlashBase, sim::Bus::kFlashSize) ||
      inside(sim::Bus::kSramBase, sim::Bus::kSramSize)) {
    bus.load(address, data);
    return true;
  }
  // Device registers: real writes, in the widest accesses the range allows.
  for (std::size_t i = 0; i < data.size();) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    const std::size_t left = data.size() - i;
    bool ok;
    if (a % 4 == 0 && left >= 4) {
      ok = bus.write32(a, data[i] | data[i + 1] << 8 | data[i + 2] << 16 |
                              static_cast<std::uint32_t>(data[i + 3]) << 24);
      i += 4;
    } else if (a % 2 == 0 && left >= 2) {
      ok = bus.write16(a, data[i] | data[i + 1] << 8);
      i += 2;
    } else {
      ok = bus.write8(a, data[i]);
      i += 1;
    }
    if (!ok) return false;
  }
  return true;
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
  slice_ended_ = false;
  resume_core();
  if (auto s = halted()) return *s;
  return step_one(kStepSleepBudget);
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
  if (m_) {
    m_->reset();
    return;
  }
  chip_.reset();
}

void BoardTarget::reload() {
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
  for (const RxByte& b : bytes) m_->uart_send(chip_.now(), b.value, b.mark);
}

End serve(Session& session, std::ostream& log, std::function<bool()> stop_check) {
  BoardTarget target(session);
  Server server(target, parse_listen_address(session.config().debugger), log);
  server.set_stop_check(std::move(stop_check));
  return server.run();
}

}  // namespace sim::gdb
