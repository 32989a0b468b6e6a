// x86-64 code for the core's register-only instructions, used by the block translator.
#pragma once

#include <xbyak/xbyak.h>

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
// Where `host` is given, it tells what the host flags hold after the emitted code: the flags of
// the 32-bit host subtraction or addition that gave all four of the instruction's flags, or
// nothing known.
enum class HostFlags : std::uint8_t { none, sub, add };
unsigned emit_data(Xbyak::CodeGenerator& g, const DecodedOp& d, std::uint8_t live,
                   HostFlags* host = nullptr);

// Jumps to `taken` (a near jump: the label may be anywhere) when condition `cond` (0..13, as
// in B (cond)) holds on the flags in Registers; falls through otherwise. Same register
// conventions. With `host` other than none (emit_data's, nothing in between that changes the
// host flags), it branches on the host flags where one jump tests the condition, instead of
// reading Registers back; it returns whether it did (the host flags are then as they were).
bool emit_condition(Xbyak::CodeGenerator& g, unsigned cond, const Xbyak::Label& taken,
                    HostFlags host = HostFlags::none);

}  // namespace sim::jit
