// The run loop's cases: one per decoded instruction kind, the slot table that picks them, and
// how a decoded block runs each (shared by the run loop and the block builder).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "cpu/decode.h"
#include "cpu/decoded_flash.h"
#include "cpu/thumb_fields.h"

namespace sim::cases {

// Dense dispatch: each top-ten-bit slot names a case of the run loop, so the handlers are
// inlined into the loop; rows with fixed low bits are checked as a halfword is decoded
// (case_of). B (cond) gets one case per condition (the condition lies in the slot bits), so
// that each case tests only the flags its condition needs.

enum : std::uint8_t {
#define INST(id, name, pattern, format) kIdx_##id,
#define INST_SLOT INST
#define INST32(id, name, first, second, format)
#include "cpu/thumb.inc"
#undef INST32
#undef INST_SLOT
#undef INST
  kCaseBCond0,                     // kCaseBCond0 + cond
  kCaseShift0 = kCaseBCond0 + 14,  // kCaseShift0 + slot, for the 96 slots of LSL/LSR/ASR (imm)
  kCaseEnd = kCaseShift0 + 96,     // the end of a decoded block
  kCaseBL,                         // BL in flash, both halfwords decoded
  kCaseLdrConst,                   // LDR (literal) of a word in flash, the word decoded
  kNumCases,
};
static_assert(kCaseBCond0 == decode::kNumEntries && kNumCases <= 256);

inline constexpr std::array<std::uint8_t, 1024> kSlotCase = [] {
  std::array<std::uint8_t, 1024> t{};
  for (unsigned s = 0; s < 1024; ++s) {
    const std::uint8_t e = decode::kSlots[s];
    if (e == decode::kNone)
      t[s] = kIdx_thumb16_UDF;
    else if (e == kIdx_thumb16_B_cond)
      t[s] = static_cast<std::uint8_t>(kCaseBCond0 + ((s >> 2) & 15));
    else if (e == kIdx_thumb16_LSL_imm || e == kIdx_thumb16_LSR_imm || e == kIdx_thumb16_ASR_imm)
      t[s] = static_cast<std::uint8_t>(kCaseShift0 + s);  // these three fill slots 0..95
    else
      t[s] = e;
  }
  return t;
}();
static_assert(
    [] {
      for (unsigned s = 0; s < 1024; ++s) {
        const std::uint8_t e = decode::kSlots[s];
        const bool shift =
            e == kIdx_thumb16_LSL_imm || e == kIdx_thumb16_LSR_imm || e == kIdx_thumb16_ASR_imm;
        if (shift != (s < 96)) return false;
      }
      return true;
    }(),
    "LSL/LSR/ASR (imm) are exactly slots 0..95");

// The case of a halfword, the fixed low bits of its row checked (undefined where they differ).
constexpr std::uint8_t case_of(std::uint16_t op) {
  return decode::lookup(op) == decode::kNone ? std::uint8_t{kIdx_thumb16_UDF} : kSlotCase[op >> 6];
}

// How a decoded block runs a case. fast: a fixed cost on registers and flags only (no memory, no
// PC read or write, nothing that ends the inner loop), so a run of them needs no look at the
// limit in between: one cycle, or two for a literal load whose word (in flash, read-only while
// decoded) was read as it was decoded. bcond: B (cond), which branches or goes on as a fast one.
// mem: a load or store that does not write PC; the core's cycle count and pc are up to date for it
// (device time, fault address) and the limit is looked at after it (a device access or a fault sets
// it to 0). full: anything else, which may also move the pc or the cycle count itself.
enum class CaseKind : std::uint8_t { fast, bcond, mem, full };

inline constexpr std::array<CaseKind, kNumCases> kCaseKind = [] {
  std::array<CaseKind, kNumCases> t{};
  t.fill(CaseKind::full);
  for (unsigned k = kCaseShift0; k < kCaseShift0 + 96; ++k) t[k] = CaseKind::fast;
  t[kCaseLdrConst] = CaseKind::fast;
  for (unsigned k = kCaseBCond0; k < kCaseBCond0 + 14; ++k) t[k] = CaseKind::bcond;
  for (const std::uint8_t k :
       {kIdx_thumb16_ADD_reg_t1, kIdx_thumb16_SUB_reg,    kIdx_thumb16_ADD_imm_t1,
        kIdx_thumb16_SUB_imm_t1, kIdx_thumb16_MOV_imm,    kIdx_thumb16_CMP_imm,
        kIdx_thumb16_ADD_imm_t2, kIdx_thumb16_SUB_imm_t2, kIdx_thumb16_AND_reg,
        kIdx_thumb16_EOR_reg,    kIdx_thumb16_LSL_reg,    kIdx_thumb16_LSR_reg,
        kIdx_thumb16_ASR_reg,    kIdx_thumb16_ADC_reg,    kIdx_thumb16_SBC_reg,
        kIdx_thumb16_ROR_reg,    kIdx_thumb16_TST_reg,    kIdx_thumb16_RSB_imm,
        kIdx_thumb16_CMP_reg_t1, kIdx_thumb16_CMN_reg,    kIdx_thumb16_ORR_reg,
        kIdx_thumb16_MUL_reg,    kIdx_thumb16_BIC_reg,    kIdx_thumb16_MVN_reg,
        kIdx_thumb16_ADD_sp_t1,  kIdx_thumb16_ADD_sp_t2,  kIdx_thumb16_SUB_sp,
        kIdx_thumb16_SXTH,       kIdx_thumb16_SXTB,       kIdx_thumb16_UXTH,
        kIdx_thumb16_UXTB,       kIdx_thumb16_REV,        kIdx_thumb16_REV16,
        kIdx_thumb16_REVSH})
    t[k] = CaseKind::fast;
  for (const std::uint8_t k :
       {kIdx_thumb16_LDR_lit,   kIdx_thumb16_STR_reg,  kIdx_thumb16_STRH_reg, kIdx_thumb16_STRB_reg,
        kIdx_thumb16_LDRSB_reg, kIdx_thumb16_LDR_reg,  kIdx_thumb16_LDRH_reg, kIdx_thumb16_LDRB_reg,
        kIdx_thumb16_LDRSH_reg, kIdx_thumb16_STR_imm,  kIdx_thumb16_LDR_imm,  kIdx_thumb16_STRB_imm,
        kIdx_thumb16_LDRB_imm,  kIdx_thumb16_STRH_imm, kIdx_thumb16_LDRH_imm, kIdx_thumb16_STR_sp,
        kIdx_thumb16_LDR_sp,    kIdx_thumb16_PUSH,     kIdx_thumb16_STM,      kIdx_thumb16_LDM})
    t[k] = CaseKind::mem;
  return t;
}();

// What a load or store run as a mem case costs when it completes as usual (SRAM, flash): 2 for
// a single transfer or a literal load, 1 + the registers for PUSH, STM, LDM; 0 for any other
// case. A profiled run reports only what a mem case costs beyond it, and the profiler adds it
// per count, so that the usual path reports nothing.
constexpr unsigned mem_base_cycles(std::uint8_t k, std::uint16_t op) {
  if (kCaseKind[k] != CaseKind::mem) return 0;
  if (k == kIdx_thumb16_PUSH) return (op & 0x1FF) ? 1 + std::popcount(op & 0x1FFu) : 0;
  if (k == kIdx_thumb16_STM || k == kIdx_thumb16_LDM)
    return (op & 0xFF) ? 1 + std::popcount(op & 0xFFu) : 0;
  return 2;
}

// A block ends after an instruction that never goes on to the next halfword (or whose next
// halfword is its own second one).
constexpr bool ends_block(std::uint8_t k, std::uint16_t op) {
  return k == kIdx_thumb16_B || k == kCaseBL || k == kIdx_thumb16_BX || k == kIdx_thumb16_BLX_reg ||
         k == kIdx_thumb16_UDF || k == kIdx_thumb16_SVC || k == kIdx_thumb32 ||
         (k == kIdx_thumb16_POP && (op & 0x100));
}

// The target of B, B (cond) or BL.
inline std::uint32_t branch_target(const DecodedOp& d) {
  const std::int32_t off = d.run_case == kCaseBL ? thumb::bl_offset(d.op, d.op2)
                           : (d.op >> 12) == 0xE ? thumb::b_offset(d.op)
                                                 : thumb::bcond_offset(d.op);
  return d.next + 2 + static_cast<std::uint32_t>(off);
}

}  // namespace sim::cases
