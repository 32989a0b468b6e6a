// Placeholder emitter until the register-only instructions are translated: every one goes
// through the interpreter's handler; conditions are tested on the flags in Registers.
#include "cpu/jit_emit.h"

#include <cstddef>

#include "cpu/registers.h"

namespace sim::jit {

using namespace Xbyak::util;

std::uint8_t flags_read(const DecodedOp&) {
  return kAllFlags;
}
std::uint8_t flags_written(const DecodedOp&) {
  return 0;
}

unsigned emit_data(Xbyak::CodeGenerator&, const DecodedOp&, std::uint8_t) {
  return 0;
}

void emit_condition(Xbyak::CodeGenerator& g, unsigned cond, const Xbyak::Label& taken) {
  constexpr int kNz = offsetof(Registers, nz), kC = offsetof(Registers, c),
                kV = offsetof(Registers, v);
  const auto z = [&] { g.cmp(g.dword[rbx + kNz], 0); };  // ZF: Z set
  const auto n_eq_v = [&] {                              // ZF: N == V
    g.movzx(eax, g.byte[rbx + kNz + 7]);
    g.shr(eax, 7);
    g.cmp(al, g.byte[rbx + kV]);
  };
  constexpr auto kNear = Xbyak::CodeGenerator::T_NEAR;
  Xbyak::Label no;
  switch (cond) {
    case 0:
      z();
      g.je(taken, kNear);
      break;
    case 1:
      z();
      g.jne(taken, kNear);
      break;
    case 2:
      g.cmp(g.byte[rbx + kC], 0);
      g.jne(taken, kNear);
      break;
    case 3:
      g.cmp(g.byte[rbx + kC], 0);
      g.je(taken, kNear);
      break;
    case 4:
      g.test(g.byte[rbx + kNz + 7], 0x80);
      g.jnz(taken, kNear);
      break;
    case 5:
      g.test(g.byte[rbx + kNz + 7], 0x80);
      g.jz(taken, kNear);
      break;
    case 6:
      g.cmp(g.byte[rbx + kV], 0);
      g.jne(taken, kNear);
      break;
    case 7:
      g.cmp(g.byte[rbx + kV], 0);
      g.je(taken, kNear);
      break;
    case 8:  // C and not Z
      g.cmp(g.byte[rbx + kC], 0);
      g.je(no, kNear);
      z();
      g.jne(taken, kNear);
      break;
    case 9:  // not C or Z
      g.cmp(g.byte[rbx + kC], 0);
      g.je(taken, kNear);
      z();
      g.je(taken, kNear);
      break;
    case 10:
      n_eq_v();
      g.je(taken, kNear);
      break;
    case 11:
      n_eq_v();
      g.jne(taken, kNear);
      break;
    case 12:  // not Z and N == V
      z();
      g.je(no, kNear);
      n_eq_v();
      g.je(taken, kNear);
      break;
    default:  // 13: Z or N != V
      z();
      g.je(taken, kNear);
      n_eq_v();
      g.jne(taken, kNear);
      break;
  }
  g.L(no);
}

}  // namespace sim::jit
