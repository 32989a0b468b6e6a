// The GDB tests' stand-in machine: a handful of Thumb instructions over three memory arrays.
#include "fake_target.h"

#include <stdexcept>

namespace sim::gdb::testing {

// Interprets a few Thumb instructions over flash, SRAM and device arrays, so that a debugger
// server has something to drive. Memory accesses go through byte(), which turns an address into a
// pointer into one of the arrays, or null when nothing is mapped there. resume() loops over
// execute(), which asks watched() before a load or store; step() is a resume() of one cycle. The
// instruction count is both the run limit and the clock. Here pc starts at 0, so vectors must be
// written before reset() loads sp and pc from them.
FakeTarget::FakeTarget(std::uint64_t run_length)
    : run_length_(run_length),
      flash_(kFlashSize, 0xFF),
      sram_(kSramSize, 0),
      device_(kDeviceSize, 0) {
  regs_[static_cast<unsigned>(Reg::Xpsr)] = 0x0100'0000;
}

std::uint8_t* FakeTarget::byte(std::uint32_t a) {
  if (a < kFlashSize) return &flash_[a];  // the boot alias
  // The subtraction is unsigned, so an address below the base wraps to a huge value and fails the
  // same comparison: 0x07FFFFFF - 0x08000000 is 0xFFFFFFFF.
  if (a - kFlash < kFlashSize) return &flash_[a - kFlash];
  if (a - kSram < kSramSize) return &sram_[a - kSram];
  if (a - kDevice < kDeviceSize) return &device_[a - kDevice];
  return nullptr;
}

// Stores the low byte first, as execute() fetches it: 0x2120 becomes 0x20, 0x21. The whole range
// must be mapped, because the pointer from byte() is not tested.
void FakeTarget::load_code(std::uint32_t address, const std::vector<std::uint16_t>& code) {
  for (std::uint16_t h : code) {
    *byte(address) = static_cast<std::uint8_t>(h);
    *byte(address + 1) = static_cast<std::uint8_t>(h >> 8);
    address += 2;
  }
}

void FakeTarget::write_word(std::uint32_t a, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *byte(a + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t FakeTarget::word(std::uint32_t a) {
  std::uint32_t v = 0;
  // Starts at the highest byte: 78 56 34 12 in memory builds up as 0x12, 0x1234, 0x123456,
  // 0x12345678.
  for (int i = 3; i >= 0; --i) v = v << 8 | *byte(a + i);
  return v;
}

std::uint32_t FakeTarget::read_register(Reg r) {
  return regs_[static_cast<unsigned>(r)];
}

void FakeTarget::write_register(Reg r, std::uint32_t v) {
  // Bit 0 of a code address marks Thumb state and is not part of the fetch address: the vector
  // 0x08000009 gives pc 0x08000008.
  if (r == Reg::Pc) v &= ~1u;
  regs_[static_cast<unsigned>(r)] = v;
  // With CONTROL.SPSEL clear, sp is msp.
  if (r == Reg::Sp) regs_[static_cast<unsigned>(Reg::Msp)] = v;
  if (r == Reg::Msp) regs_[static_cast<unsigned>(Reg::Sp)] = v;
}

bool FakeTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* b = byte(address + static_cast<std::uint32_t>(i));
    // Bytes before the first unmapped one are already in out by now.
    if (!b) return false;
    out[i] = *b;
  }
  return true;
}

bool FakeTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  // Checks the whole range before storing, so a write that runs off a region changes nothing.
  for (std::size_t i = 0; i < data.size(); ++i)
    if (!byte(address + static_cast<std::uint32_t>(i))) return false;
  for (std::size_t i = 0; i < data.size(); ++i)
    *byte(address + static_cast<std::uint32_t>(i)) = data[i];
  return true;
}

bool FakeTarget::watched(std::uint32_t address, bool write, StopReply& stop) const {
  for (const auto& [kind, start, length] : watchpoints) {
    const bool kind_hit = kind == WatchKind::Access || (kind == WatchKind::Write) == write;
    // An access is four bytes wide. With start 0x20000010 and length 4, addresses 0x2000000D to
    // 0x20000013 hit.
    if (kind_hit && address + 4 > start && address < start + length) {
      stop = StopReply{StopReply::Kind::Watchpoint, kind, start};
      return true;
    }
  }
  return false;
}

bool FakeTarget::execute(StopReply& stop) {
  std::uint32_t& pc = regs_[static_cast<unsigned>(Reg::Pc)];
  const std::uint8_t* lo = byte(pc);
  const std::uint8_t* hi = byte(pc + 1);
  if (!lo || !hi) {
    stop = StopReply{StopReply::Kind::Lockup};
    stop.note = "fake core: fetch from an unmapped address";
    return false;
  }
  const unsigned op = *lo | *hi << 8;
  auto reg = [&](unsigned n) -> std::uint32_t& { return regs_[n & 7]; };
  const unsigned imm5 = (op >> 6) & 31, imm8 = op & 0xFF;
  switch (op >> 11) {
    case 0x00:  // LSLS rd, rm, #imm5
      reg(op) = reg(op >> 3) << imm5;
      break;
    case 0x04:  // MOVS rd, #imm8
      reg(op >> 8) = imm8;
      break;
    case 0x06:  // ADDS rd, #imm8
      reg(op >> 8) += imm8;
      break;
    case 0x0C:    // STR rt, [rn, #imm5 * 4]
    case 0x0D: {  // LDR rt, [rn, #imm5 * 4]
      const bool store = (op >> 11) == 0x0C;
      const std::uint32_t a = reg(op >> 3) + imm5 * 4;
      // A watched access stops before the instruction runs; gdb steps over it itself.
      if (watched(a, store, stop)) return false;
      // The gaps between regions are far wider than a word, so two mapped ends mean the middle is
      // mapped too.
      if (!byte(a) || !byte(a + 3)) {
        stop = StopReply{StopReply::Kind::Lockup};
        stop.note = "fake core: access to an unmapped address";
        return false;
      }
      if (store)
        write_word(a, reg(op));
      else
        reg(op) = word(a);
      break;
    }
    case 0x1C: {  // B label
      // The left shift puts the sign of the 11-bit field in bit 31, and the shift back by 20
      // extends and doubles it. 0xE7FB holds 0x7FB, or -5, so offset is -10 and pc + 4 - 10 lands
      // 6 bytes back.
      const std::int32_t offset = static_cast<std::int32_t>((op & 0x7FF) << 21) >> 20;
      pc = pc + 4 + static_cast<std::uint32_t>(offset);
      ++instructions;
      return true;
    }
    default:
      if ((op & 0xFF00) == 0xBE00) {
        stop = StopReply{StopReply::Kind::Bkpt};
        return false;
      }
      stop = StopReply{StopReply::Kind::Lockup};
      stop.note = "fake core: unknown instruction";
      return false;
  }
  pc += 2;
  ++instructions;
  return true;
}

StopReply FakeTarget::resume(std::uint64_t cycles) {
  for (std::uint64_t i = 0; i < cycles; ++i) {
    if (instructions >= run_length_) {
      StopReply s{StopReply::Kind::Exited};
      s.note = "the run ended after " + std::to_string(instructions) + " instructions";
      return s;
    }
    const std::uint32_t pc = read_register(Reg::Pc);
    // The first instruction skips this test; otherwise continuing from a breakpoint would stop
    // there again without moving.
    if (i > 0 && (breakpoints.contains({pc, false}) || breakpoints.contains({pc, true})))
      return StopReply{StopReply::Kind::Breakpoint};
    StopReply s;
    if (!execute(s)) return s;
  }
  return StopReply{};
}

StopReply FakeTarget::step() {
  StopReply s = resume(1);
  return s.kind == StopReply::Kind::Running ? StopReply{StopReply::Kind::Stepped} : s;
}

bool FakeTarget::insert_breakpoint(std::uint32_t address, bool hardware) {
  breakpoints.insert({address, hardware});
  return true;
}

bool FakeTarget::remove_breakpoint(std::uint32_t address, bool hardware) {
  breakpoints.erase({address, hardware});
  return true;
}

bool FakeTarget::insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  if (watchpoints.size() == 2) return false;  // as many as the chip's comparators
  watchpoints.insert({kind, address, length});
  return true;
}

bool FakeTarget::remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  watchpoints.erase({kind, address, length});
  return true;
}

void FakeTarget::reset() {
  // Memory, breakpoints, watchpoints and the instruction count survive a reset. Writing Msp below
  // also sets Sp.
  regs_ = {};
  write_register(Reg::Msp, word(0));
  write_register(Reg::Pc, word(4));
  regs_[static_cast<unsigned>(Reg::Xpsr)] = 0x0100'0000;
  ++resets;
}

Clock FakeTarget::clock() const {
  return {instructions * (sim::kTicksPerSecond / 8'000'000), instructions, instructions};
}

std::optional<std::uint32_t> FakeTarget::symbol_address(std::string_view name) {
  const auto it = symbols.find(name);
  if (it == symbols.end()) return std::nullopt;
  return it->second;
}

void FakeTarget::uart_rx(const std::vector<RxByte>& bytes) {
  if (!has_serial) throw std::runtime_error("this machine has no serial peer");
  uart_sent.insert(uart_sent.end(), bytes.begin(), bytes.end());
}

}  // namespace sim::gdb::testing
