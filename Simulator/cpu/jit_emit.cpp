// x86-64 code for the register-only instructions and the branch conditions (see jit_emit.h).
// Each sequence mirrors the interpreter's handler in exec_data.h: the host's add/sub flags give
// C and V (ARM's C after a subtraction is the inverse of the host's borrow), and N/Z are stored
// as the handlers store them, the sign-extended 32-bit result.
#include "cpu/jit_emit.h"

#include <cstddef>
#include <type_traits>
#include <utility>

#include "cpu/registers.h"
#include "cpu/run_cases.h"

namespace sim::jit {

namespace {

using namespace Xbyak::util;

// The cache of the emit_data call under way (null: registers in memory), and its generator.
thread_local RegCache* t_cache = nullptr;
thread_local Xbyak::CodeGenerator* t_gen = nullptr;

// The Registers fields, addressed from rbx, or r0-r7 in the cache's host registers.
template <class Table, class Cached>
const Xbyak::Operand& guest(unsigned n, const Table& memory, Cached cached) {
  if (t_cache && n < 8) return (t_cache->*cached)(t_cache->get(*t_gen, n));
  return memory[n];
}
std::array<Xbyak::Address, 16> addresses(const Xbyak::AddressFrame& size) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Xbyak::Address, 16>{size[rbx + static_cast<int>(4 * I)]...};
  }
  (std::make_index_sequence<16>());
}
const Xbyak::Operand& reg(unsigned n) {
  static const std::array<Xbyak::Address, 16> kMemory = addresses(dword);
  return guest(n, kMemory, &RegCache::reg32);
}
const Xbyak::Operand& reg16(unsigned n) {
  static const std::array<Xbyak::Address, 16> kMemory = addresses(word);
  return guest(n, kMemory, &RegCache::reg16);
}
const Xbyak::Operand& reg8(unsigned n) {
  static const std::array<Xbyak::Address, 16> kMemory = addresses(byte);
  return guest(n, kMemory, &RegCache::reg8);
}
Xbyak::Address nz() {
  return qword[rbx + static_cast<int>(offsetof(Registers, nz))];
}
// The low word of nz alone: zero exactly when Z is set.
Xbyak::Address nz_low() {
  return dword[rbx + static_cast<int>(offsetof(Registers, nz))];
}
Xbyak::Address flag_c() {
  return byte[rbx + static_cast<int>(offsetof(Registers, c))];
}
Xbyak::Address flag_v() {
  return byte[rbx + static_cast<int>(offsetof(Registers, v))];
}

unsigned lo(std::uint16_t op, int shift) {
  return (op >> shift) & 7u;
}
// The high-register forms' first operand (D:Rd) and second (Rm).
unsigned hi_d(std::uint16_t op) {
  return (op & 7u) | ((op >> 4) & 8u);
}
unsigned hi_m(std::uint16_t op) {
  return (op >> 3) & 15u;
}

bool is_shift_imm(std::uint8_t k) {
  return k >= cases::kCaseShift0 && k < cases::kCaseShift0 + 96;
}

// Whether emit_data translates d: every fast case but the literal load (the test checks that
// each has its code below), and the high-register forms without PC.
bool translated(const DecodedOp& d) {
  using namespace cases;
  const std::uint8_t k = d.run_case;
  if (k == kCaseLdrConst) return false;
  if (k == kIdx_thumb16_ADD_reg_t2 || k == kIdx_thumb16_MOV_reg)
    return hi_d(d.op) != 15 && hi_m(d.op) != 15;
  if (k == kIdx_thumb16_CMP_reg_t2) {
    const unsigned n = hi_d(d.op), m = hi_m(d.op);
    return !(n < 8 && m < 8) && n != 15 && m != 15;
  }
  return k < kNumCases && kCaseKind[k] == CaseKind::fast;
}

// N/Z from the 32-bit result in eax, sign-extended through rax.
void store_nz(Xbyak::CodeGenerator& g, std::uint8_t live) {
  if (!(live & kNZ)) return;
  g.movsxd(rax, eax);
  g.mov(nz(), rax);
}
// C and V after a host addition (C = carry) or subtraction (C = no borrow).
void store_cv_add(Xbyak::CodeGenerator& g, std::uint8_t live) {
  if (live & kC) g.setc(flag_c());
  if (live & kV) g.seto(flag_v());
}
void store_cv_sub(Xbyak::CodeGenerator& g, std::uint8_t live) {
  if (live & kC) g.setnc(flag_c());
  if (live & kV) g.seto(flag_v());
}

constexpr unsigned kNoDest = 16;  // emit_add_sub: a compare

// Rd = Rn + y or Rn - y with flags, y an immediate or a register (its Address); for kNoDest a
// compare. Code that reads nothing of a compare gets none; with N/Z dead and Rd the same as Rn,
// the operation works on the register in memory.
// Returns what the host flags hold after it (the setcc and moves after the operation keep them).
template <typename Y>
HostFlags emit_add_sub(Xbyak::CodeGenerator& g, bool sub, unsigned d, unsigned n, const Y& y,
                       std::uint8_t live) {
  if (d == kNoDest && !(live & kAllFlags)) return HostFlags::none;
  const auto op = [&](const Xbyak::Operand& a, const auto& b) { sub ? g.sub(a, b) : g.add(a, b); };
  const bool in_memory = d == n && !(live & kNZ);
  if (in_memory) {
    if constexpr (std::is_same_v<Y, std::uint32_t>) {
      op(reg(d), y);
    } else {
      g.mov(ecx, y);
      op(reg(d), ecx);
    }
  } else {
    g.mov(eax, reg(n));
    op(eax, y);
  }
  if (sub)
    store_cv_sub(g, live);
  else
    store_cv_add(g, live);
  const HostFlags host = sub ? HostFlags::sub : HostFlags::add;
  if (in_memory) return host;
  if (d != kNoDest) g.mov(reg(d), eax);
  store_nz(g, live);
  return host;
}

// LSL/LSR/ASR by immediate, slot s: kind in bits 6:5, amount in 4:0 (0 is 32 for LSR/ASR).
void emit_shift_imm(Xbyak::CodeGenerator& g, unsigned s, std::uint16_t op, std::uint8_t live) {
  const unsigned kind = s >> 5, n = s & 31;
  g.mov(eax, reg(lo(op, 3)));
  if (kind == 0 && n == 0) {  // a move: C unchanged
  } else if (n == 0) {        // by 32: C is bit 31; the result 0 or the sign
    g.add(eax, eax);
    if (live & kC) g.setc(flag_c());
    if (kind == 1)
      g.xor_(eax, eax);
    else
      g.sbb(eax, eax);  // -CF
  } else {
    if (kind == 0)
      g.shl(eax, n);
    else if (kind == 1)
      g.shr(eax, n);
    else
      g.sar(eax, n);
    if (live & kC) g.setc(flag_c());
  }
  g.mov(reg(lo(op, 0)), eax);
  store_nz(g, live);
}

// LSL/LSR/ASR/ROR Rdn, Rm: the amount is Rm's bottom byte; C is left alone for 0. The shifts
// work on 64 bits with C planted next to the value, so that an amount of 0 shifts it back out
// unchanged, amounts of 32 and beyond fall out of the wide shift, and one shift gives both.
void emit_shift_reg(Xbyak::CodeGenerator& g, std::uint8_t k, std::uint16_t op, std::uint8_t live) {
  using namespace cases;
  const unsigned dn = lo(op, 0), m = lo(op, 3);
  const bool want_c = live & kC;
  g.movzx(ecx, reg8(m));
  g.mov(eax, reg(dn));
  if (k == kIdx_thumb16_ROR_reg) {
    g.ror(eax, cl);  // the count is taken mod 32, as the rotation is
    if (want_c) {    // C = bit 31 of the result, unless the amount is 0
      g.mov(edx, eax);
      g.shr(edx, 31);
      g.movzx(esi, flag_c());
      g.test(ecx, ecx);
      g.cmovz(edx, esi);
      g.mov(flag_c(), dl);
    }
    g.mov(reg(dn), eax);
    store_nz(g, live);
    return;
  }
  // Amounts past 63 act as 63 on the 64-bit value, as all past 32 do on the guest's.
  g.mov(edx, 63);
  g.cmp(ecx, edx);
  g.cmova(ecx, edx);
  if (k == kIdx_thumb16_LSL_reg) {
    // rax = C:x (C at bit 32); shifted left, bit 32 is the last bit out (or C for 0).
    if (want_c) {
      g.movzx(edx, flag_c());
      g.shl(rdx, 32);
      g.or_(rax, rdx);
    }
    g.shl(rax, cl);
    g.mov(reg(dn), eax);
    if (want_c) {
      g.bt(rax, 32);
      g.setc(flag_c());
    }
  } else {
    // rax = x:C (x in the high half, C at bit 31); shifted right, the high half is the result
    // and bit 31 the last bit out (or C for 0).
    g.shl(rax, 32);
    if (want_c) {
      g.movzx(edx, flag_c());
      g.shl(edx, 31);
      g.or_(rax, rdx);
    }
    if (k == kIdx_thumb16_LSR_reg)
      g.shr(rax, cl);
    else
      g.sar(rax, cl);
    if (want_c) {
      g.bt(eax, 31);
      g.setc(flag_c());
    }
    g.shr(rax, 32);
    g.mov(reg(dn), eax);
  }
  store_nz(g, live);
}

// Rd = Rd op Rm with N/Z, for a host operation f(destination, source) (AND, EOR, ORR); with
// N/Z dead, on Rd in memory.
template <typename Op>
void emit_logic(Xbyak::CodeGenerator& g, std::uint16_t op, std::uint8_t live, Op f) {
  if (!(live & kNZ)) {
    g.mov(eax, reg(lo(op, 3)));
    f(reg(lo(op, 0)), eax);
    return;
  }
  g.mov(eax, reg(lo(op, 0)));
  f(eax, reg(lo(op, 3)));
  g.mov(reg(lo(op, 0)), eax);
  store_nz(g, live);
}

// Writes eax to a register as write_hi does (SP keeps word alignment).
void write_hi(Xbyak::CodeGenerator& g, unsigned d) {
  if (d == 13) g.and_(eax, ~3u);
  g.mov(reg(d), eax);
}

}  // namespace

std::uint8_t flags_read(const DecodedOp& d) {
  using namespace cases;
  if (!translated(d)) return kAllFlags;
  switch (d.run_case) {
    case kIdx_thumb16_ADC_reg:
    case kIdx_thumb16_SBC_reg:
    // C passes through an amount of 0.
    case kIdx_thumb16_LSL_reg:
    case kIdx_thumb16_LSR_reg:
    case kIdx_thumb16_ASR_reg:
    case kIdx_thumb16_ROR_reg:
      return kC;
    default:
      return 0;
  }
}

std::uint8_t flags_written(const DecodedOp& d) {
  using namespace cases;
  if (!translated(d)) return 0;
  const std::uint8_t k = d.run_case;
  if (is_shift_imm(k)) return k == kCaseShift0 ? kNZ : kNZ | kC;  // LSL #0 leaves C
  switch (k) {
    case kIdx_thumb16_ADD_reg_t1:
    case kIdx_thumb16_SUB_reg:
    case kIdx_thumb16_ADD_imm_t1:
    case kIdx_thumb16_SUB_imm_t1:
    case kIdx_thumb16_CMP_imm:
    case kIdx_thumb16_ADD_imm_t2:
    case kIdx_thumb16_SUB_imm_t2:
    case kIdx_thumb16_ADC_reg:
    case kIdx_thumb16_SBC_reg:
    case kIdx_thumb16_RSB_imm:
    case kIdx_thumb16_CMP_reg_t1:
    case kIdx_thumb16_CMN_reg:
    case kIdx_thumb16_CMP_reg_t2:
      return kAllFlags;
    case kIdx_thumb16_MOV_imm:
    case kIdx_thumb16_AND_reg:
    case kIdx_thumb16_EOR_reg:
    case kIdx_thumb16_LSL_reg:
    case kIdx_thumb16_LSR_reg:
    case kIdx_thumb16_ASR_reg:
    case kIdx_thumb16_ROR_reg:
    case kIdx_thumb16_TST_reg:
    case kIdx_thumb16_ORR_reg:
    case kIdx_thumb16_MUL_reg:
    case kIdx_thumb16_BIC_reg:
    case kIdx_thumb16_MVN_reg:
      return kNZ;
    default:
      return 0;
  }
}

RegCache::RegCache()
    : r32_{edi, r8d, r9d, r10d, r11d},
      r16_{di, r8w, r9w, r10w, r11w},
      r8_{dil, r8b, r9b, r10b, r11b} {
  guest_.fill(-1);
}

unsigned RegCache::get(Xbyak::CodeGenerator& g, unsigned n) {
  unsigned slot = kSlots;
  for (unsigned i = 0; i < kSlots; ++i) {
    if (guest_[i] == static_cast<int>(n)) {
      used_[i] = now_;
      return i;
    }
    if (used_[i] != now_ && (slot == kSlots || used_[i] < used_[slot])) slot = i;
  }
  // The least recently used slot not of this instruction (at most three are): its register
  // back to Registers, n into it.
  if (guest_[slot] >= 0) g.mov(dword[rbx + 4 * guest_[slot]], r32_[slot]);
  g.mov(r32_[slot], dword[rbx + static_cast<int>(4 * n)]);
  guest_[slot] = static_cast<int>(n);
  used_[slot] = now_;
  return slot;
}

void RegCache::store(Xbyak::CodeGenerator& g, const Held& held) const {
  for (unsigned i = 0; i < kSlots; ++i)
    if (held[i] >= 0) g.mov(dword[rbx + 4 * held[i]], r32_[i]);
}

void RegCache::load(Xbyak::CodeGenerator& g, const Held& held) const {
  for (unsigned i = 0; i < kSlots; ++i)
    if (held[i] >= 0) g.mov(r32_[i], dword[rbx + 4 * held[i]]);
}

unsigned emit_data(Xbyak::CodeGenerator& g, const DecodedOp& d, std::uint8_t live, HostFlags* host,
                   RegCache* cache) {
  using namespace cases;
  HostFlags flags = HostFlags::none;
  if (host) *host = flags;
  if (!translated(d)) return 0;
  if (cache) cache->next_instruction();
  struct Scope {  // reg() and its kin use the cache for this call
    Scope(Xbyak::CodeGenerator& g, RegCache* c) { t_cache = c, t_gen = &g; }
    ~Scope() { t_cache = nullptr, t_gen = nullptr; }
  } scope(g, cache);
  const std::uint8_t k = d.run_case;
  const std::uint16_t op = d.op;
  if (is_shift_imm(k)) {
    emit_shift_imm(g, k - kCaseShift0, op, live);
    return 1;
  }
  const unsigned r0 = lo(op, 0), r3 = lo(op, 3), r6 = lo(op, 6), r8 = lo(op, 8);
  const std::uint32_t imm8 = op & 0xFFu;
  switch (k) {
    case kIdx_thumb16_ADD_reg_t1:
      flags = emit_add_sub(g, false, r0, r3, reg(r6), live);
      break;
    case kIdx_thumb16_SUB_reg:
      flags = emit_add_sub(g, true, r0, r3, reg(r6), live);
      break;
    case kIdx_thumb16_ADD_imm_t1:
      flags = emit_add_sub(g, false, r0, r3, r6, live);
      break;
    case kIdx_thumb16_SUB_imm_t1:
      flags = emit_add_sub(g, true, r0, r3, r6, live);
      break;
    case kIdx_thumb16_MOV_imm:
      g.mov(reg(r8), imm8);
      if (live & kNZ) g.mov(nz(), imm8);  // sign-extends the immediate: bits 63..8 clear
      break;
    case kIdx_thumb16_CMP_imm:
      flags = emit_add_sub(g, true, kNoDest, r8, imm8, live);
      break;
    case kIdx_thumb16_ADD_imm_t2:
      flags = emit_add_sub(g, false, r8, r8, imm8, live);
      break;
    case kIdx_thumb16_SUB_imm_t2:
      flags = emit_add_sub(g, true, r8, r8, imm8, live);
      break;

    case kIdx_thumb16_AND_reg:
      emit_logic(g, op, live, [&](const auto& a, const auto& b) { g.and_(a, b); });
      break;
    case kIdx_thumb16_EOR_reg:
      emit_logic(g, op, live, [&](const auto& a, const auto& b) { g.xor_(a, b); });
      break;
    case kIdx_thumb16_ORR_reg:
      emit_logic(g, op, live, [&](const auto& a, const auto& b) { g.or_(a, b); });
      break;
    case kIdx_thumb16_MUL_reg:
      g.mov(eax, reg(r0));
      g.imul(eax, reg(r3));
      g.mov(reg(r0), eax);
      store_nz(g, live);
      break;
    case kIdx_thumb16_BIC_reg:
      g.mov(eax, reg(r3));
      g.not_(eax);
      g.and_(eax, reg(r0));
      g.mov(reg(r0), eax);
      store_nz(g, live);
      break;
    case kIdx_thumb16_MVN_reg:
      g.mov(eax, reg(r3));
      g.not_(eax);
      g.mov(reg(r0), eax);
      store_nz(g, live);
      break;
    case kIdx_thumb16_LSL_reg:
    case kIdx_thumb16_LSR_reg:
    case kIdx_thumb16_ASR_reg:
    case kIdx_thumb16_ROR_reg:
      emit_shift_reg(g, k, op, live);
      break;
    case kIdx_thumb16_ADC_reg:  // host CF = C, then Rd + Rm + CF
      g.mov(eax, reg(r0));
      g.cmp(flag_c(), 1);
      g.cmc();
      g.adc(eax, reg(r3));
      store_cv_add(g, live);
      g.mov(reg(r0), eax);
      store_nz(g, live);
      break;
    case kIdx_thumb16_SBC_reg:  // host CF = borrow = !C, then Rd - Rm - CF
      g.mov(eax, reg(r0));
      g.cmp(flag_c(), 1);
      g.sbb(eax, reg(r3));
      store_cv_sub(g, live);
      g.mov(reg(r0), eax);
      store_nz(g, live);
      break;
    case kIdx_thumb16_TST_reg:
      if (live & kNZ) {
        g.mov(eax, reg(r0));
        g.and_(eax, reg(r3));
        store_nz(g, live);
      }
      break;
    case kIdx_thumb16_RSB_imm:  // 0 - Rn: the host's NEG borrows unless Rn is 0
      g.mov(eax, reg(r3));
      g.neg(eax);
      store_cv_sub(g, live);
      g.mov(reg(r0), eax);
      store_nz(g, live);
      break;
    case kIdx_thumb16_CMP_reg_t1:
      flags = emit_add_sub(g, true, kNoDest, r0, reg(r3), live);
      break;
    case kIdx_thumb16_CMN_reg:
      flags = emit_add_sub(g, false, kNoDest, r0, reg(r3), live);
      break;

    case kIdx_thumb16_ADD_reg_t2: {
      const unsigned dn = hi_d(op);
      g.mov(eax, reg(dn));
      g.add(eax, reg(hi_m(op)));
      write_hi(g, dn);
      break;
    }
    case kIdx_thumb16_CMP_reg_t2:
      flags = emit_add_sub(g, true, kNoDest, hi_d(op), reg(hi_m(op)), live);
      break;
    case kIdx_thumb16_MOV_reg:
      g.mov(eax, reg(hi_m(op)));
      write_hi(g, hi_d(op));
      break;

    case kIdx_thumb16_ADD_sp_t1:
      g.mov(eax, reg(13));
      g.add(eax, imm8 * 4);
      g.mov(reg(r8), eax);
      break;
    case kIdx_thumb16_ADD_sp_t2:
      g.add(reg(13), (op & 0x7Fu) * 4);
      break;
    case kIdx_thumb16_SUB_sp:
      g.sub(reg(13), (op & 0x7Fu) * 4);
      break;

    case kIdx_thumb16_SXTH:
      g.movsx(eax, reg16(r3));
      g.mov(reg(r0), eax);
      break;
    case kIdx_thumb16_SXTB:
      g.movsx(eax, reg8(r3));
      g.mov(reg(r0), eax);
      break;
    case kIdx_thumb16_UXTH:
      g.movzx(eax, reg16(r3));
      g.mov(reg(r0), eax);
      break;
    case kIdx_thumb16_UXTB:
      g.movzx(eax, reg8(r3));
      g.mov(reg(r0), eax);
      break;
    case kIdx_thumb16_REV:
      g.mov(eax, reg(r3));
      g.bswap(eax);
      g.mov(reg(r0), eax);
      break;
    case kIdx_thumb16_REV16:  // bytes abcd -> dcba -> badc
      g.mov(eax, reg(r3));
      g.bswap(eax);
      g.ror(eax, 16);
      g.mov(reg(r0), eax);
      break;
    case kIdx_thumb16_REVSH:  // the low two bytes swapped into the top half, then sign-filled
      g.mov(eax, reg(r3));
      g.bswap(eax);
      g.sar(eax, 16);
      g.mov(reg(r0), eax);
      break;
    default:
      return 0;  // not reached: translated() lists exactly the cases above
  }
  if (host) *host = flags;
  return 1;
}

namespace {

// Jumps to `taken` on the host condition that is ARM condition `cond` after a host subtraction
// (C the inverse of the borrow, so CS is "above or equal") or addition (C the carry); returns
// false, having emitted nothing, where no single jump tests it (HI and LS after an addition).
bool jump_on_host_flags(Xbyak::CodeGenerator& g, unsigned cond, bool after_sub,
                        const Xbyak::Label& taken) {
  constexpr auto kNear = Xbyak::CodeGenerator::T_NEAR;
  switch (cond) {
    case 0:
      g.je(taken, kNear);
      return true;
    case 1:
      g.jne(taken, kNear);
      return true;
    case 2:
      after_sub ? g.jae(taken, kNear) : g.jc(taken, kNear);
      return true;
    case 3:
      after_sub ? g.jb(taken, kNear) : g.jnc(taken, kNear);
      return true;
    case 4:
      g.js(taken, kNear);
      return true;
    case 5:
      g.jns(taken, kNear);
      return true;
    case 6:
      g.jo(taken, kNear);
      return true;
    case 7:
      g.jno(taken, kNear);
      return true;
    case 8:
      if (!after_sub) return false;
      g.ja(taken, kNear);
      return true;
    case 9:
      if (!after_sub) return false;
      g.jbe(taken, kNear);
      return true;
    case 10:
      g.jge(taken, kNear);
      return true;
    case 11:
      g.jl(taken, kNear);
      return true;
    case 12:
      g.jg(taken, kNear);
      return true;
    case 13:
      g.jle(taken, kNear);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool emit_condition(Xbyak::CodeGenerator& g, unsigned cond, const Xbyak::Label& taken,
                    HostFlags host) {
  if (host != HostFlags::none && jump_on_host_flags(g, cond, host == HostFlags::sub, taken))
    return true;
  switch (cond) {
    case 0:  // EQ: Z
      g.cmp(nz_low(), 0);
      g.je(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 1:  // NE
      g.cmp(nz_low(), 0);
      g.jne(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 2:  // CS: C
      g.cmp(flag_c(), 0);
      g.jne(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 3:  // CC
      g.cmp(flag_c(), 0);
      g.je(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 4:  // MI: N, bit 63
      g.cmp(nz(), 0);
      g.js(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 5:  // PL
      g.cmp(nz(), 0);
      g.jns(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 6:  // VS: V
      g.cmp(flag_v(), 0);
      g.jne(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 7:  // VC
      g.cmp(flag_v(), 0);
      g.je(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 8:  // HI: C && !Z, as C - Z > 0 (the compare's borrow is Z)
    case 9:  // LS: !C || Z, as C - Z <= 0
      g.movzx(eax, flag_c());
      g.cmp(nz_low(), 1);
      g.sbb(eax, 0);
      if (cond == 8)
        g.jg(taken, Xbyak::CodeGenerator::T_NEAR);
      else
        g.jle(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 10:  // GE: N == V
    case 11:  // LT: N != V
      g.mov(rax, nz());
      g.shr(rax, 63);
      g.cmp(al, flag_v());
      if (cond == 10)
        g.je(taken, Xbyak::CodeGenerator::T_NEAR);
      else
        g.jne(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    case 12:  // GT: !Z && N == V, as (N ^ V) + Z == 0
    case 13:  // LE: Z || N != V
      g.mov(rax, nz());
      g.shr(rax, 63);
      g.xor_(al, flag_v());
      g.cmp(nz_low(), 1);
      g.adc(al, 0);
      if (cond == 12)
        g.je(taken, Xbyak::CodeGenerator::T_NEAR);
      else
        g.jne(taken, Xbyak::CodeGenerator::T_NEAR);
      break;
    default:
      break;
  }
  return false;
}

}  // namespace sim::jit
