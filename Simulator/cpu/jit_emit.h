// x86-64 code for the core's register-only instructions, used by the block translator.
#pragma once

#include <xbyak/xbyak.h>

#include <array>
#include <cstdint>

#include "cpu/decoded_flash.h"

namespace sim::jit {

// Flags as bits, for the translator's liveness pass. N and Z live in one word
// (Registers::nz), so they are read and written together.
enum Flag : std::uint8_t { kNZ = 1, kC = 2, kV = 4, kAllFlags = kNZ | kC | kV };

// The flags a decoded instruction reads, and those it always writes (whatever its operands).
// An instruction the emitter below does not translate reads kAllFlags and writes none.
std::uint8_t flags_read(const DecodedOp& d);
std::uint8_t flags_written(const DecodedOp& d);

// Conventions of translated code: rbx points at the core's Registers; guest register n is the
// 32-bit word at [rbx + 4 n], N/Z the 64-bit Registers::nz, C and V the bytes Registers::c and
// Registers::v, all exactly as the interpreter keeps them. Emitted code may use rax, rcx, rdx,
// rsi, rdi, r8-r11 and the host flags; it keeps every other host register and the stack.
//
// Emits one register-only instruction: a case the interpreter runs as CaseKind::fast (but not
// the literal load, whose word the translator has), or ADD/CMP/MOV with high registers where
// no operand is PC. The result is what the interpreter's handler leaves, bit for bit; flags
// outside `live` (the flags later code may read) need not be written. Returns the
// instruction's cycles, or 0, having emitted nothing, for an instruction it does not translate
// (the translator then calls the interpreter's handler).
//
// With a `cache`, r0-r7 are read and written in its host registers (see RegCache).
//
// Where `host` is given, it tells what the host flags hold after the emitted code: the flags of
// the 32-bit host subtraction or addition that gave all four of the instruction's flags, or
// nothing known.
enum class HostFlags : std::uint8_t { none, sub, add };
class RegCache;
unsigned emit_data(Xbyak::CodeGenerator& g, const DecodedOp& d, std::uint8_t live,
                   HostFlags* host = nullptr, RegCache* cache = nullptr);

// Guest registers r0-r7 held in host registers (edi, r8d-r11d, which emit_data's own code
// leaves alone) through a run of emit_data calls (and the translator's inline loads and stores
// among them), so that a run's chain of results stays out of memory: each is loaded where the run
// first uses it, and write_back() stores all that are held, and must be emitted before any other
// code that reads or writes Registers, leaves or is a branch target; a branch out of the run stores
// on its own path what held() named at the branch. A register of the instruction being emitted is
// never given up for another.
class RegCache {
 public:
  static constexpr unsigned kSlots = 5;

  RegCache();
  // The slot of guest register n (0-7), with a load emitted now if it is not held.
  unsigned get(Xbyak::CodeGenerator& g, unsigned n);
  const Xbyak::Reg32& reg32(unsigned slot) const { return r32_[slot]; }
  const Xbyak::Reg16& reg16(unsigned slot) const { return r16_[slot]; }
  const Xbyak::Reg8& reg8(unsigned slot) const { return r8_[slot]; }
  void next_instruction() { ++now_; }
  // Stores every held register (all count as written) and holds none.
  void write_back(Xbyak::CodeGenerator& g) {
    store(g, guest_);
    guest_.fill(-1);
    used_.fill(0);
  }
  // The guest register in each slot, or -1; and the stores of such a copy taken earlier.
  using Held = std::array<int, kSlots>;
  const Held& held() const { return guest_; }
  void store(Xbyak::CodeGenerator& g, const Held& held) const;
  void load(Xbyak::CodeGenerator& g, const Held& held) const;  // the same slots from Registers

 private:
  std::array<Xbyak::Reg32, kSlots> r32_;
  std::array<Xbyak::Reg16, kSlots> r16_;
  std::array<Xbyak::Reg8, kSlots> r8_;
  Held guest_;
  std::array<std::uint32_t, kSlots> used_{};  // the instruction that last used it
  std::uint32_t now_ = 1;
};

// Jumps to `taken` (a near jump: the label may be anywhere) when condition `cond` (0..13, as
// in B (cond)) holds on the flags in Registers; falls through otherwise. Same register
// conventions. With `host` other than none (emit_data's, nothing in between that changes the
// host flags), it branches on the host flags where one jump tests the condition, instead of
// reading Registers back; it returns whether it did (the host flags are then as they were).
bool emit_condition(Xbyak::CodeGenerator& g, unsigned cond, const Xbyak::Label& taken,
                    HostFlags host = HostFlags::none);

}  // namespace sim::jit
