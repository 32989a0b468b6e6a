// Cortex-M0 execution: state, reset, the run loop and the dense dispatch into the handlers.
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
// Dense dispatch: each top-ten-bit slot names a case of the run loop's switch, so the handlers
// are inlined into the loop. Entries with fixed low bits check them before running. B (cond)
// gets one case per condition (the condition lies in the slot bits), so that each case tests
// only the flags its condition needs.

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
  kNumCases = kCaseShift0 + 96,
};
static_assert(kCaseBCond0 == decode::kNumEntries && kNumCases <= 256);

template <std::size_t I>
constexpr bool has_fixed_low_bits() {
  return (decode::kEntries[I].p.mask & ~decode::kTopMask) != 0;
}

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

}  // namespace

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

// The inner loop: instructions until cycles_ reaches climit_. Detect adds the idle look at taken
// backward branches; the plain loop has no cost for it.
//
// Dispatch is threaded where the compiler has computed goto (SIM_THREADED_DISPATCH, a CMake
// option): each handler's case ends in its own fetch and indirect jump to the next case, which
// the host predicts per case instead of at one shared jump. Otherwise one switch per
// instruction. Both run the same case bodies.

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
  const std::uint8_t* const flash = bus_.flash().data();
  std::uint64_t executed = 0;  // folded into instructions_ after the loop
  // pc and the cycle count are locals, published to pc_ and cycles_ for the handler and read
  // back after it: the compiler forwards the stores on every path that calls nothing, so
  // from one instruction to the next they stay in registers instead of going through memory.
  std::uint32_t pc = pc_;
  std::uint64_t cyc = cycles_;
  std::uint32_t op;  // the halfword, in 32 bits so that indexing needs no extension
  unsigned cost;

#if SIM_THREADED_DISPATCH
  // The label of each case, in case order: the thumb.inc rows, then B (cond), then the shifts.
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
  };
  static_assert(std::size(kLabels) == kNumCases);
#define SIM_CASE(label, value) \
  label:
// The end of a case: the next instruction from flash straight away; anything else (a slow
// fetch, the limit) through the loop's head.
#define SIM_NEXT                                                           \
  pc = pc_;                                                                \
  cyc = cycles_ + cost;                                                    \
  ++executed;                                                              \
  if (cyc >= climit_ || pc - Bus::kFlashBase >= Bus::kFlashSize) continue; \
  {                                                                        \
    std::uint16_t h;                                                       \
    std::memcpy(&h, flash + (pc - Bus::kFlashBase), 2);                    \
    op = h;                                                                \
  }                                                                        \
  pc_ = pc + 2;                                                            \
  cycles_ = cyc;                                                           \
  goto* kLabels[kCase[op >> 6]];
#define SIM_DISPATCH goto* kLabels[kCase[op >> 6]];
#else
#define SIM_CASE(label, value) case value:
#define SIM_NEXT break;
#define SIM_DISPATCH switch (kCase[op >> 6])
#endif

  while (cyc < climit_) {
    if (pc - Bus::kFlashBase < Bus::kFlashSize) [[likely]] {
      std::uint16_t h;
      std::memcpy(&h, flash + (pc - Bus::kFlashBase), 2);
      op = h;
    } else {
      std::uint16_t slow = 0;
      if (!bus_.fetch16(pc, slow)) {
        cur_ = pc;
        raise_fault("instruction fetch from unmapped address " + hex(pc));
        cyc = cycles_;
        break;
      }
      op = slow;
    }
    pc_ = pc + 2;
    cycles_ = cyc;
    SIM_DISPATCH {
#define INST(id, name, pattern, format)                                                     \
  SIM_CASE(L_##id, kIdx_##id)                                                               \
  if constexpr (has_fixed_low_bits<kIdx_##id>()) {                                          \
    if ((op & decode::kEntries[kIdx_##id].p.mask) != decode::kEntries[kIdx_##id].p.value) { \
      cost = Exec::thumb16_UDF(*this, op);                                                  \
      SIM_NEXT                                                                              \
    }                                                                                       \
  }                                                                                         \
  cost = Exec::id(*this, op);                                                               \
  if constexpr (Detect && kIdx_##id == kIdx_thumb16_B) {                                    \
    if (op & 0x400) goto backward;                                                          \
  }                                                                                         \
  SIM_NEXT
// kCase never selects these rows (their slots have the cases below); naming them keeps the
// jump table zero-based, which saves a subtraction per instruction.
#define INST_SLOT(id, name, pattern, format) \
  SIM_CASE(L_##id, kIdx_##id)                \
  cost = Exec::thumb16_UDF(*this, op);       \
  SIM_NEXT
#define INST32(id, name, first, second, format)
#include "cpu/thumb.inc"
#undef INST32
#undef INST_SLOT
#undef INST
#define X(n)                                     \
  SIM_CASE(L_bcond##n, kCaseBCond0 + n)          \
  cost = Exec::b_cond<n>(*this, op);             \
  if constexpr (Detect) {                        \
    if (cost == 3 && (op & 0x80)) goto backward; \
  }                                              \
  SIM_NEXT
      SIM_B_CONDS(X)
#undef X
#define X(n)                            \
  SIM_CASE(L_shift##n, kCaseShift0 + n) \
  cost = Exec::shift_imm<n>(*this, op); \
  SIM_NEXT
      SIM_SHIFTS(X)
#undef X
#if !SIM_THREADED_DISPATCH
      default:
        __builtin_unreachable();  // kCase holds only the cases above
#endif
    }
    pc = pc_;
    cyc = cycles_ + cost;
    ++executed;
    continue;
    // A taken backward branch: a loop head, where idle iterations can be skipped.
    // clang-format off
  backward: __attribute__((unused));
    // clang-format on
    pc = pc_;
    cyc = cycles_ + cost;
    ++executed;
    if constexpr (Detect) {
      const IdleSkip s = idle_check(cyc, executed);
      cyc += s.cycles;
      executed += s.instructions;
    }
  }
#undef SIM_DISPATCH
#undef SIM_NEXT
#undef SIM_CASE
  cycles_ = cyc;
  instructions_ += executed;
  // Whatever ended the inner loop (an event due, a device access, an exception) may change
  // what the loop sees: the snapshot no longer proves anything.
  snap_valid_ = false;
}

void Cpu::run_until(Time limit) {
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
    if (stop_ != Stop::none) break;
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
