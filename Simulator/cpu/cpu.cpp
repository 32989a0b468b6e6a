// Cortex-M0 execution: state, reset, decoded flash, the run loop and its dispatch.
#include "cpu/cpu.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "cpu/decode.h"
#include "cpu/disasm.h"
#include "soc/text.h"

namespace sim {

Cpu::Cpu(Bus& bus, Scheduler& sched) : bus_(bus), sched_(sched) {
  bus_.set_device_access_hook(&Cpu::on_device_access, this);
}

Cpu::~Cpu() {
  bus_.set_device_access_hook(nullptr, nullptr);
}

void Cpu::set_reg(unsigned i, std::uint32_t v) {
  if (i == 15)
    pc_ = v & ~1u;
  else if (i == 13)
    r_[13] = v & ~3u;
  else if (i < 15)
    r_[i] = v;
}

std::uint32_t Cpu::xpsr() const {
  return flag_n() << 31 | flag_z() << 30 | c_ << 29 | v_ << 28 |
         (pending_thumb_fault_ ? 0 : 1u << 24) | ipsr_;
}

void Cpu::set_xpsr(std::uint32_t v) {
  set_nz(v >> 31, v >> 30);
  c_ = v >> 29 & 1;
  v_ = v >> 28 & 1;
  ipsr_ = v & 0x3F;
}

void Cpu::reset() {
  std::fill(std::begin(r_), std::end(r_), 0u);
  r_[14] = 0xFFFFFFFF;
  set_nz(0, 0);
  c_ = v_ = 0;
  ipsr_ = 0;
  sp_other_ = 0;  // PSP
  spsel_ = false;
  entry_left_ = 0;
  primask_ = false;
  event_reg_ = false;
  sleeping_ = false;
  pending_thumb_fault_ = false;
  stop_ = Stop::none;
  stop_event_ = {Stop::none, 0, {}, 0, {}};
  exc_.reset();
  scr_ = 0;

  std::uint32_t sp = 0, pc = 0;
  const bool ok = bus_.read32(0, sp) && bus_.read32(4, pc);
  r_[13] = sp & ~3u;
  pc_ = pc & ~1u;
  cur_ = pc_;
  if (!ok) {
    lockup("reset: no vector table at address 0");
    return;
  }
  if (!(pc & 1)) pending_thumb_fault_ = true;  // faults on the first instruction
  attention();
}

void Cpu::set_cycle_period(Time ticks_per_cycle) {
  if (ticks_per_cycle == 0 || ticks_per_cycle == period_) return;
  if (running_) {  // cycles so far count at the old period
    base_time_ = now_time();
    base_cycles_ = cycles_;
    attention();
  }
  period_ = ticks_per_cycle;
  if (on_period_) on_period_();
}

std::string Cpu::disassemble_at(std::uint32_t addr) {
  std::uint16_t op = 0, op2 = 0;
  if (!bus_.fetch16(addr, op)) return {};
  if (is_thumb32(op) && !bus_.fetch16(addr + 2, op2)) return {};
  return disassemble(addr, op, op2);
}

// ---------------------------------------------------------------------------------------------
// Instruction handlers, by kind. Each returns its cycle count; on entry pc_ already points past
// the 16-bit opcode (the instruction's address is pc_ - 2).

#include "cpu/exec_common.h"
#include "cpu/exec_control.h"
#include "cpu/exec_data.h"
#include "cpu/exec_memory.h"

struct Cpu::Exec : Cpu::DataOps, Cpu::MemoryOps, Cpu::ControlOps {};

// ---------------------------------------------------------------------------------------------
// Dense dispatch: each top-ten-bit slot names a case of the run loop, so the handlers are
// inlined into the loop; rows with fixed low bits are checked as a halfword is decoded
// (case_of). B (cond) gets one case per condition (the condition lies in the slot bits), so
// that each case tests only the flags its condition needs.

namespace {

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

constexpr std::array<std::uint8_t, 1024> kCase = [] {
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
  return decode::lookup(op) == decode::kNone ? std::uint8_t{kIdx_thumb16_UDF} : kCase[op >> 6];
}

// How a decoded block runs a case. fast: a fixed cost on registers and flags only (no memory, no
// PC read or write, nothing that ends the inner loop), so a run of them needs no look at the
// limit in between: one cycle, or two for a literal load whose word (in flash, read-only while
// decoded) was read as it was decoded. bcond: B (cond), which branches or goes on as a fast one.
// mem: a load or store that does not write PC; cycles_ and pc_ are up to date for it (device time,
// fault address) and the limit is looked at after it (a device access or a fault sets it to 0).
// full: anything else, which may also move pc_ or cycles_ itself.
enum class Kind : std::uint8_t { fast, bcond, mem, full };

constexpr std::array<Kind, kNumCases> kKind = [] {
  std::array<Kind, kNumCases> t{};
  t.fill(Kind::full);
  for (unsigned k = kCaseShift0; k < kCaseShift0 + 96; ++k) t[k] = Kind::fast;
  t[kCaseLdrConst] = Kind::fast;
  for (unsigned k = kCaseBCond0; k < kCaseBCond0 + 14; ++k) t[k] = Kind::bcond;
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
    t[k] = Kind::fast;
  for (const std::uint8_t k :
       {kIdx_thumb16_LDR_lit,   kIdx_thumb16_STR_reg,  kIdx_thumb16_STRH_reg, kIdx_thumb16_STRB_reg,
        kIdx_thumb16_LDRSB_reg, kIdx_thumb16_LDR_reg,  kIdx_thumb16_LDRH_reg, kIdx_thumb16_LDRB_reg,
        kIdx_thumb16_LDRSH_reg, kIdx_thumb16_STR_imm,  kIdx_thumb16_LDR_imm,  kIdx_thumb16_STRB_imm,
        kIdx_thumb16_LDRB_imm,  kIdx_thumb16_STRH_imm, kIdx_thumb16_LDRH_imm, kIdx_thumb16_STR_sp,
        kIdx_thumb16_LDR_sp,    kIdx_thumb16_PUSH,     kIdx_thumb16_STM,      kIdx_thumb16_LDM})
    t[k] = Kind::mem;
  return t;
}();

// A block ends after an instruction that never goes on to the next halfword (or whose next
// halfword is its own second one).
constexpr bool ends_block(std::uint8_t k, std::uint16_t op) {
  return k == kIdx_thumb16_B || k == kCaseBL || k == kIdx_thumb16_BX || k == kIdx_thumb16_BLX_reg ||
         k == kIdx_thumb16_UDF || k == kIdx_thumb16_SVC || k == kIdx_thumb32 ||
         (k == kIdx_thumb16_POP && (op & 0x100));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decoded flash. Flash changes only through the loader, between runs, so each halfword is
// decoded once. block_of_ maps a flash halfword to the block that starts there (null: not
// decoded yet): a header, whose `rest` is the cycles of the fast or bcond instructions that
// open the block; the instructions; an end entry with the address after them. Entries live in
// one fixed array, so that branches link straight to their target's header; when it is full,
// code not yet decoded runs one instruction at a time until the run ends and the cache starts
// over. Code elsewhere (SRAM, the boot alias) is decoded as it runs, one instruction at a time,
// so a store there needs no invalidation.

void Cpu::drop_decoded() {
  if (!dops_) {
    dops_.reset(new Dop[kDecodedCapacity]);  // untouched entries cost no memory
    block_of_.assign(Bus::kFlashSize / 2, nullptr);
  } else if (decoded_first_ <= decoded_last_) {  // only what was set (a reload may be small)
    std::fill(block_of_.begin() + decoded_first_, block_of_.begin() + decoded_last_ + 1, nullptr);
  }
  decoded_first_ = Bus::kFlashSize / 2;
  decoded_last_ = 0;
  dops_used_ = 0;
  decoded_stale_ = false;
  decoded_generation_ = bus_.flash_generation();
}

Cpu::Dop Cpu::decode(std::uint16_t op, std::uint32_t addr) {
  return {nullptr, addr + 2, op, case_of(op), 0, 1, 0, 0};
}

std::uint32_t Cpu::branch_target(const Dop& d) {
  const std::int32_t off = d.kase == kCaseBL     ? ControlOps::bl_offset(d.op, d.op2)
                           : (d.op >> 12) == 0xE ? ControlOps::b_offset(d.op)
                                                 : ControlOps::bcond_offset(d.op);
  return d.next + 2 + static_cast<std::uint32_t>(off);
}

void Cpu::set_breakpoints(std::vector<std::uint32_t> addrs) {
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  if (addrs == breakpoints_) return;
  breakpoints_ = std::move(addrs);
  decoded_stale_ = true;  // blocks may hold a new breakpoint: decode again at the next run
}

Cpu::Dop* Cpu::decode_block(std::uint32_t pc) {
  if (is_breakpoint(pc)) return nullptr;  // runs one instruction at a time, checked there
  if (kDecodedCapacity - dops_used_ < kMaxBlock + 2) {
    decoded_stale_ = true;
    return nullptr;
  }
  Dop* const head = &dops_[dops_used_];
  Dop* d = head;
  *d = {nullptr, pc, 0, kCaseEnd, 0, 0, 0, 0};
  Dop* check = d;  // the entry whose `rest` counts the run that follows
  const std::uint8_t* const flash = bus_.flash().data();
  std::uint32_t a = pc;
  for (unsigned n = 0; n < kMaxBlock && a - Bus::kFlashBase < Bus::kFlashSize; ++n) {
    if (n > 0 && is_breakpoint(a)) break;  // a breakpoint starts no block and ends this one
    std::uint16_t op;
    std::memcpy(&op, flash + (a - Bus::kFlashBase), 2);
    *++d = decode(op, a);
    d->pos = static_cast<std::uint8_t>(n + 1);
    a += 2;
    if (d->kase == kIdx_thumb32 && a - Bus::kFlashBase < Bus::kFlashSize) {
      std::memcpy(&d->op2, flash + (a - Bus::kFlashBase), 2);
      if (decode::lookup32(op, d->op2) == decode::kIdx32_thumb32_BL) d->kase = kCaseBL;
    } else if (d->kase == kIdx_thumb16_LDR_lit) {
      const std::uint32_t lit = ExecBase::pc_relative(a + 2, op);
      if (lit - Bus::kFlashBase < Bus::kFlashSize) {
        std::memcpy(&d->value, flash + (lit - Bus::kFlashBase), 4);
        d->kase = kCaseLdrConst;
      }
    }
    if (kKind[d->kase] == Kind::fast || kKind[d->kase] == Kind::bcond)
      check->rest = static_cast<std::uint8_t>(check->rest + (d->kase == kCaseLdrConst ? 2 : 1));
    else
      check = d;
    if (ends_block(d->kase, op)) break;
  }
  const auto count = static_cast<std::uint8_t>(d - head);
  *++d = {nullptr, a, 0, kCaseEnd, 0, static_cast<std::uint8_t>(count + 1), 0, 0};
  dops_used_ += count + 2u;
  const std::uint32_t slot = (pc - Bus::kFlashBase) >> 1;
  block_of_[slot] = head;
  decoded_first_ = std::min(decoded_first_, slot);
  decoded_last_ = std::max(decoded_last_, slot);
  return head;
}

// ---------------------------------------------------------------------------------------------
// Run loop. Time is derived from the cycle count (base_time_ + cycles x period) and pushed to
// the scheduler only before a device access and on return, so the per-instruction path is
// fetch, dispatch, add cycles.

void Cpu::on_device_access(void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  if (!c.running_) return;
  c.sched_.advance_to(c.now_time());
  c.device_touched_ = true;
  c.climit_ =
      0;  // leave the inner loop after this instruction: the model may have scheduled an event
}

// ---------------------------------------------------------------------------------------------
// Idle fast-forward. Execution from a loop head depends only on the registers, the flags,
// PRIMASK, the event register, IPSR and memory; time and devices enter only through accesses
// that end the inner loop. So one iteration that returns to its head in the same state, with
// memory unchanged, repeats identically: skip as many as fit before climit_ and interpret the
// rest.

void Cpu::idle_snapshot(std::uint64_t cycles, std::uint64_t executed) {
  std::memcpy(snap_.r, r_, sizeof snap_.r);
  snap_.pc = pc_;
  snap_.ipsr = ipsr_;
  snap_.sp_other = sp_other_;
  snap_.spsel = spsel_;
  snap_.nz = nz_;
  snap_.c = c_;
  snap_.v = v_;
  snap_.primask = primask_;
  snap_.event = event_reg_;
  snap_.thumb_fault = pending_thumb_fault_;
  snap_.cycles = cycles;
  snap_.executed = executed;
  snap_valid_ = true;
  stored_ = false;
  idle_misses_ = 0;
  snap_has_sram_ = pc_ == idle_sram_pc_;
  if (snap_has_sram_) snap_sram_.assign(bus_.sram().begin(), bus_.sram().end());
}

bool Cpu::idle_same_memory() const {
  return !stored_ || (snap_has_sram_ &&
                      std::memcmp(snap_sram_.data(), bus_.sram().data(), Bus::kSramSize) == 0);
}

bool Cpu::idle_same_state() const {
  return std::memcmp(snap_.r, r_, sizeof snap_.r) == 0 && snap_.ipsr == ipsr_ &&
         snap_.sp_other == sp_other_ && snap_.spsel == spsel_ && snap_.nz == nz_ && snap_.c == c_ &&
         snap_.v == v_ && snap_.primask == primask_ && snap_.event == event_reg_ &&
         snap_.thumb_fault == pending_thumb_fault_;
}

Cpu::IdleSkip Cpu::idle_check(std::uint64_t cycles, std::uint64_t executed) {
  if (!snap_valid_) {
    idle_snapshot(cycles, executed);
    return {};
  }
  if (snap_.pc == pc_ && idle_same_state()) {
    if (stored_ && !snap_has_sram_) {
      // The same state, but the loop stores: prove it from here on with a copy of SRAM.
      idle_sram_pc_ = pc_;
      idle_snapshot(cycles, executed);
      return {};
    }
  }
  if (snap_.pc == pc_ && idle_same_state() && idle_same_memory()) {
    const std::uint64_t dc = cycles - snap_.cycles, di = executed - snap_.executed;
    const std::uint64_t k = climit_ > cycles ? (climit_ - cycles) / dc : 0;
    snap_.cycles = cycles + k * dc;
    snap_.executed = executed + k * di;
    skipped_cycles_ += k * dc;
    skipped_instructions_ += k * di;
    idle_retries_ = kIdleRetries;
    return {k * dc, k * di};
  }
  // Another loop head (an inner loop), or this one in another state: the loop may still
  // come round to the snapshot's state, unless it stored without a copy to compare with.
  if ((!stored_ || snap_has_sram_) && ++idle_misses_ <= kIdleMisses) return {};
  if (stored_ && !snap_has_sram_) idle_sram_pc_ = snap_.pc;  // copy SRAM next time
  // Not idle (yet). Right after a run that skipped, a fresh snapshot at the next backward
  // branch a few times (the loop may settle after handling an event); otherwise back to the
  // loop without detection until the next sample.
  snap_valid_ = false;
  if (idle_retries_ > 0) {
    --idle_retries_;
    return {};
  }
  idle_detect_ = false;
  idle_sample_at_ = cycles + kIdleSample;
  climit_ = 0;  // leave the detecting loop after this instruction
  return {};
}

// The inner loop: instructions until cycles_ reaches climit_, a decoded block at a time. A block
// runs from its head only when its opening run of fast instructions ends before the limit;
// after each full instruction the loop looks at the limit again (a device access or an
// exception sets it to 0) and leaves the block when pc_ went elsewhere. So every instruction
// starts before the limit, as one at a time would, and pc and the cycle count stay in
// registers through a run of fast ones. A block that does not fit, and code outside flash, run
// one instruction at a time through the same cases. Detect adds the idle look at taken
// backward branches; the plain loop has no cost for it.
//
// Dispatch is threaded where the compiler has computed goto (SIM_THREADED_DISPATCH, a CMake
// option): each case ends in its own indirect jump to the next, which the host predicts per
// case instead of at one shared jump. Otherwise one switch per instruction. Both run the same
// case bodies.

// clang-format off
#define SIM_B_CONDS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13)
#define SIM_SHIFTS(X) \
  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)\
  X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31)\
  X(32) X(33) X(34) X(35) X(36) X(37) X(38) X(39) X(40) X(41) X(42) X(43) X(44) X(45) X(46) X(47)\
  X(48) X(49) X(50) X(51) X(52) X(53) X(54) X(55) X(56) X(57) X(58) X(59) X(60) X(61) X(62) X(63)\
  X(64) X(65) X(66) X(67) X(68) X(69) X(70) X(71) X(72) X(73) X(74) X(75) X(76) X(77) X(78) X(79)\
  X(80) X(81) X(82) X(83) X(84) X(85) X(86) X(87) X(88) X(89) X(90) X(91) X(92) X(93) X(94) X(95)
// clang-format on

template <bool Detect>
void Cpu::run_inner() {
  // Flash reloaded, the cache filled up in the last run or the breakpoints changed: start over.
  if (decoded_generation_ != bus_.flash_generation() || decoded_stale_) [[unlikely]]
    drop_decoded();
  Dop* const* const block_of = block_of_.data();
  // Instructions executed, folded into instructions_ after the loop. A block adds the position
  // of the last one that ran as it leaves (Dop::pos), so the instructions in between count
  // nothing.
  std::uint64_t executed = 0;
  // pc and the cycle count are locals: published to pc_ and cycles_ before an instruction that
  // may look at them and read back after it, untouched by fast ones.
  std::uint32_t pc = pc_;
  std::uint64_t cyc = cycles_;
  const Dop* d;
  Dop one[2];  // a single instruction and its end
  unsigned cost;

#if SIM_THREADED_DISPATCH
  // The label of each case, in case order: the thumb.inc rows, B (cond), the shifts, the end,
  // BL, the literal load.
  static void* const kLabels[] = {
#define INST(id, name, pattern, format) &&L_##id,
#define INST_SLOT INST
#define INST32(id, name, first, second, format)
#include "cpu/thumb.inc"
#undef INST32
#undef INST_SLOT
#undef INST
#define X(n) &&L_bcond##n,
      SIM_B_CONDS(X)
#undef X
#define X(n) &&L_shift##n,
              SIM_SHIFTS(X)
#undef X
          && L_end,
      &&L_bl,
      &&L_ldr_const,
  };
  static_assert(std::size(kLabels) == kNumCases);
#define SIM_CASE(label, value) \
  label:
#define SIM_DISPATCH goto* kLabels[d->kase];
#define SIM_NEXT \
  ++d;           \
  goto* kLabels[d->kase];
#else
#define SIM_CASE(label, value) case value:
#define SIM_DISPATCH switch (d->kase)
#define SIM_NEXT \
  ++d;           \
  continue;
#endif
// A fast case: no look at pc_, cycles_ or the limit.
#define SIM_FAST(call) \
  call;                \
  ++cyc;               \
  SIM_NEXT
// A mem case leaves the block when the limit moved (a fault also moved pc_); a full case also
// when pc_ went elsewhere.
#define SIM_MEM(call)                        \
  pc_ = d->next;                             \
  cycles_ = cyc;                             \
  cyc += call;                               \
  if (cyc + d->rest >= climit_) [[unlikely]] \
    goto leave;                              \
  SIM_NEXT
#define SIM_FULL(call)                                        \
  pc_ = d->next;                                              \
  cycles_ = cyc;                                              \
  cost = call;                                                \
  cyc = cycles_ + cost;                                       \
  if (pc_ != d->next || cyc + d->rest >= climit_) goto leave; \
  SIM_NEXT

  for (;;) {
    if (cyc >= climit_) break;
    d = nullptr;
    if (const std::uint32_t o = pc - Bus::kFlashBase; o < Bus::kFlashSize) [[likely]] {
      d = block_of[o >> 1];
      if (!d) [[unlikely]]
        d = decode_block(pc);
      if (d && cyc + d->rest < climit_) [[likely]] {
        ++d;
        goto run;
      }
    }
    if (d) {
      one[0] = d[1];
    } else {
      if (breakpoints_armed_ && is_breakpoint(pc)) {
        at_breakpoint_ = true;
        break;
      }
      std::uint16_t op = 0;
      if (!bus_.fetch16(pc, op)) {
        pc_ = cur_ = pc;
        cycles_ = cyc;
        raise_fault("instruction fetch from unmapped address " + hex(pc));
        pc = pc_;
        cyc = cycles_;
        break;
      }
      one[0] = decode(op, pc);
    }
    one[0].rest = 0;
    one[1] = {nullptr, one[0].next, 0, kCaseEnd, 0, 2, 0, 0};
    d = one;
  run:
#if !SIM_THREADED_DISPATCH
    for (;;)
#endif
    {
      SIM_DISPATCH {
#define INST(id, name, pattern, format)                                  \
  SIM_CASE(L_##id, kIdx_##id)                                            \
  if constexpr (kKind[kIdx_##id] == Kind::fast) {                        \
    SIM_FAST(Exec::id(*this, d->op))                                     \
  } else if constexpr (kKind[kIdx_##id] == Kind::mem) {                  \
    SIM_MEM(Exec::id(*this, d->op))                                      \
  } else {                                                               \
    if constexpr (kIdx_##id == kIdx_thumb16_B) {                         \
      if (d->op != ControlOps::kBranchToSelf || ipsr_ == 0) [[likely]] { \
        cyc += 3;                                                        \
        executed += d->pos;                                              \
        if (Detect && (d->op & 0x400)) goto backward;                    \
        goto chain;                                                      \
      }                                                                  \
    }                                                                    \
    SIM_FULL(Exec::id(*this, d->op))                                     \
  }
// kCase never selects these rows (their slots have the cases below); naming them keeps the
// jump table zero-based, which saves a subtraction per instruction.
#define INST_SLOT(id, name, pattern, format) \
  SIM_CASE(L_##id, kIdx_##id)                \
  SIM_FULL(Exec::thumb16_UDF(*this, d->op))
#define INST32(id, name, first, second, format)
#include "cpu/thumb.inc"
#undef INST32
#undef INST_SLOT
#undef INST
// B (cond): taken, it goes on in the target's block; not taken, it costs a cycle like a fast
// one.
#define X(n)                                                                              \
  SIM_CASE(L_bcond##n, kCaseBCond0 + n)                                                   \
  if (ControlOps::cond_holds<n>(nz_ >> 63, static_cast<std::uint32_t>(nz_) == 0, c_ != 0, \
                                v_ != 0)) {                                               \
    cyc += 3;                                                                             \
    executed += d->pos;                                                                   \
    if (Detect && (d->op & 0x80)) goto backward;                                          \
    goto chain;                                                                           \
  }                                                                                       \
  SIM_FAST((void)0)
        SIM_B_CONDS(X)
#undef X
#define X(n)                            \
  SIM_CASE(L_shift##n, kCaseShift0 + n) \
  SIM_FAST(Exec::shift_imm<n>(*this, d->op))
        SIM_SHIFTS(X)
#undef X
        SIM_CASE(L_ldr_const, kCaseLdrConst)
        r_[(d->op >> 8) & 7] = d->value;
        cyc += 2;
        SIM_NEXT
        // BL: a static branch, as B.
        SIM_CASE(L_bl, kCaseBL)
        r_[14] = (d->next + 2) | 1;
        cyc += 4;
        executed += d->pos;
        goto chain;
        SIM_CASE(L_end, kCaseEnd)
        pc = d->next;
        executed += d->pos - 1;
        goto next_block;
#if !SIM_THREADED_DISPATCH
        default:
          __builtin_unreachable();  // only the cases above are decoded
#endif
      }
    }
  leave:
    pc = pc_;
    executed += d->pos;
    goto next_block;
    // A taken backward branch: a loop head, where idle iterations can be skipped.
  backward:
    if constexpr (Detect) {
      pc_ = pc = branch_target(*d);
      const IdleSkip s = idle_check(cyc, executed);
      cyc += s.cycles;
      executed += s.instructions;
    }
    // A static branch, taken: straight on into the target's block, looked up once per branch.
  chain : {
    const Dop* to = d->link;
    if (!to) [[unlikely]] {
      pc = branch_target(*d);
      if (d == one || pc - Bus::kFlashBase >= Bus::kFlashSize) goto next_block;
      to = block_of[(pc - Bus::kFlashBase) >> 1];
      if (!to && !(to = decode_block(pc))) goto next_block;
      const_cast<Dop*>(d)->link = to;
    }
    d = to;
    pc = d->next;                                   // the header holds the block's address
    if (cyc + d->rest >= climit_) goto next_block;  // the head runs it one at a time, or ends
    ++d;
    goto run;
  }
  next_block:;
  }
#undef SIM_FULL
#undef SIM_MEM
#undef SIM_FAST
#undef SIM_DISPATCH
#undef SIM_NEXT
#undef SIM_CASE
  pc_ = pc;
  cycles_ = cyc;
  instructions_ += executed;
  // Whatever ended the inner loop (an event due, a device access, an exception) may change
  // what the loop sees: the snapshot no longer proves anything.
  snap_valid_ = false;
}

void Cpu::run_until(Time limit) {
  at_breakpoint_ = false;
  limit_ = limit;
  base_time_ = sched_.now();
  base_cycles_ = cycles_;
  running_ = true;
  for (;;) {
    const Time now = now_time();
    if (now >= limit_) break;
    if (exc_check_) {
      const bool stopped_before = stop_ != Stop::none;
      if (!check_exceptions()) {
        if (stop_ != Stop::none && !stopped_before) break;  // stopped at this boundary
        if (stop_ != Stop::none || sleeping_) {
          // Nothing executes until an event: jump to the limit in whole cycles.
          const Time t = now_time();
          if (t < limit_ && limit_ != kNever) cycles_ += div_up(limit_ - t, period_);
          exc_check_ = true;
          break;
        }
        continue;  // a fault was taken instead of executing
      }
      if (now_time() >= limit_) break;
    }
    const Time left = limit_ - now_time();
    climit_ = left / period_ >= (~std::uint64_t{0} - cycles_) ? ~std::uint64_t{0}
                                                              : cycles_ + div_up(left, period_);
    // Without detection the inner loop stops at the next sample to turn it on.
    if (idle_skip_ && !idle_detect_) {
      if (cycles_ >= idle_sample_at_) {
        idle_detect_ = true;
        idle_retries_ = 1;
      } else {
        climit_ = std::min(climit_, idle_sample_at_);
      }
    }
    if (idle_detect_)
      run_inner<true>();
    else
      run_inner<false>();
    if (stop_ != Stop::none || at_breakpoint_) break;
    if (device_touched_) {
      device_touched_ = false;
      limit_ = std::min(limit_, sched_.next_time());
    }
  }
  const Time end = now_time();
  running_ = false;
  sched_.advance_to(std::max(sched_.now(), end));
}

}  // namespace sim
