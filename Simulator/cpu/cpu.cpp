// Cortex-M0 execution: reset, the run loop over decoded blocks and its dispatch.
#include "cpu/cpu.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/decode.h"
#include "cpu/disasm.h"
#include "cpu/run_cases.h"
#include "cpu/thumb_fields.h"
#include "soc/text.h"
#if SIM_JIT
#include "cpu/jit.h"
#endif

namespace sim {

#if !SIM_JIT
class Jit {};  // never made: the interpreter runs everything
#endif

using namespace cases;

// cpu_profiled.cpp compiles this file again with SIM_PROFILED_LOOPS for the profiled run loops
// alone (run_inner<..., true>): in an object of their own, linked after this one, they do not
// move the plain loops, whose speed depends on where they fall.
#if !SIM_PROFILED_LOOPS
Cpu::Cpu(Bus& bus, Scheduler& sched) : bus_(bus), sched_(sched) {
  bus_.set_device_access_hook(&Cpu::on_device_access, this);
  // BOARDSIM_JIT=0 in the environment makes the interpreter the default (tests run both);
  // BOARDSIM_JIT=eager translates every block as it first runs (tests of translated code).
  static const char* const jit_env = std::getenv("BOARDSIM_JIT");
  if (jit_env && std::strcmp(jit_env, "eager") == 0) jit_warmup_ = 1;
  set_jit(!(jit_env && std::strcmp(jit_env, "0") == 0));
}

Cpu::~Cpu() {
  bus_.set_device_access_hook(nullptr, nullptr);
}

void Cpu::set_reg(unsigned i, std::uint32_t v) {
  if (i == 15)
    regs_.pc = v & ~1u;
  else if (i == 13)
    regs_.r[13] = v & ~3u;
  else if (i < 15)
    regs_.r[i] = v;
}

void Cpu::set_xpsr(std::uint32_t v) {
  regs_.set_apsr(v);
  regs_.ipsr = v & 0x3F;
}

void Cpu::reset() {
  regs_ = Registers{};  // flags, IPSR, PSP, CONTROL, PRIMASK and the event register clear
  regs_.r[14] = 0xFFFFFFFF;
  entry_cycles_left_ = 0;
  sleeping_ = false;
  stop_ = Stop::none;
  stop_event_ = {Stop::none, 0, {}, 0, {}};
  exceptions_.reset();
  scr_ = 0;

  std::uint32_t sp = 0, pc = 0;
  const bool ok = bus_.read32(0, sp) && bus_.read32(4, pc);
  regs_.r[13] = sp & ~3u;
  regs_.pc = pc & ~1u;
  insn_addr_ = regs_.pc;
  if (!ok) {
    lockup("reset: no vector table at address 0");
    return;
  }
  if (!(pc & 1)) regs_.thumb_fault = true;  // faults on the first instruction
  attention();
}

void Cpu::set_profiler(Profiler* p) {
#if SIM_JIT
  // The profiled loops' translation, which holds the profiler's counters' addresses.
  if (p != profile_) jit_profiled_.reset();
  if (p && jit_ && !jit_profiled_) jit_profiled_ = make_jit(&jit_profile_hooks(), p);
#endif
  profile_ = p;
  if (p) p->start(cycles_, regs_, now_time(), cycle_period_, bus_.flash());
}

void Cpu::record_pending(std::uint64_t before) {
  std::uint64_t fresh = exceptions_.pending & ~before;
  if (!fresh) return;
  // The cycle it became pending: now, within an instruction; between runs, the cycle of the
  // event being fired (the core may have run on to the end of the instruction under way).
  std::uint64_t at = cycles_;
  if (!running_) {
    const Time t = sched_.firing_time();
    const Time core = sched_.now();
    if (t < core) at -= std::min<std::uint64_t>(cycles_, (core - t) / cycle_period_);
  }
  for (; fresh; fresh &= fresh - 1) pend_cycles_[std::countr_zero(fresh)] = at;
}

void Cpu::set_cycle_period(Time ticks_per_cycle) {
  if (ticks_per_cycle == 0 || ticks_per_cycle == cycle_period_) return;
  if (profile_) profile_->clock(cycles_, now_time(), ticks_per_cycle);
  if (running_) {  // cycles so far count at the old period
    base_time_ = now_time();
    base_cycles_ = cycles_;
    attention();
  }
  cycle_period_ = ticks_per_cycle;
  if (on_period_) on_period_();
}

std::string Cpu::disassemble_at(std::uint32_t addr) {
  std::uint16_t op = 0, op2 = 0;
  if (!bus_.fetch16(addr, op)) return {};
  if (is_thumb32(op) && !bus_.fetch16(addr + 2, op2)) return {};
  return disassemble(addr, op, op2);
}
#endif

// ---------------------------------------------------------------------------------------------
// Instruction handlers, by kind. Each returns its cycle count; on entry regs_.pc already points
// past the 16-bit opcode (the instruction's address is regs_.pc - 2).

#include "cpu/exec_common.h"
#include "cpu/exec_control.h"
#include "cpu/exec_data.h"
#include "cpu/exec_memory.h"

struct Cpu::Exec : Cpu::DataOps, Cpu::MemoryOps, Cpu::ControlOps {};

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

// ---------------------------------------------------------------------------------------------
// Block translation: translated code calls the handlers for what it does not run inline.

#if SIM_JIT
namespace {
// The handler of each run case (B (cond), the end, BL and the literal load are always inline).
constexpr std::array<Jit::Handler, kNumCases> kJitHandlers = [] {
  std::array<Jit::Handler, kNumCases> t{};
#define INST(id, name, pattern, format) t[kIdx_##id] = &Cpu::Exec::id;
#define INST_SLOT(id, name, pattern, format) t[kIdx_##id] = &Cpu::Exec::thumb16_UDF;
#define INST32(id, name, first, second, format)
#include "cpu/thumb.inc"
#undef INST32
#undef INST_SLOT
#undef INST
#define X(n) t[kCaseShift0 + n] = &Cpu::Exec::shift_imm<n>;
  SIM_SHIFTS(X)
#undef X
  return t;
}();
}  // namespace
#endif

#if SIM_JIT && SIM_PROFILED_LOOPS
// The profiled translation's hooks, for what its code does not count inline: what the profiled
// run loop reports at the same points (the journal is off while translated code runs).
struct Cpu::JitProfile {
  static void stack(Cpu& c) { c.profile_->stack(c.regs_); }
  static void bl(Cpu& c, const DecodedOp* d, std::uint64_t now) {
    c.profile_->leave<true>(d->next - 2, d->position, now, 4);
    c.profile_->call(d->next - 2, 4, c.regs_.r[14], branch_target(*d), now);
  }
  static void loop_head(Cpu& c, const DecodedOp* d, std::uint64_t now) {
    c.regs_.pc = branch_target(*d);
    c.profile_->loop_head(c.regs_, now, c.idle_.stores(), c.bus_.sram());
  }
  static void exit(Cpu& c, const DecodedOp* d, std::uint64_t now) {
    Profiler& p = *c.profile_;
    const std::uint32_t addr = d->next - 2, pc = c.regs_.pc;
    p.leave<true>(addr, d->position, now);
    if ((d->op & 0xFF87) == 0x4780)  // BLX (register)
      p.call(addr, 2, c.regs_.r[14], pc, now);
    else if ((d->op >> 11) == 0x1E)  // BL run on its own
      p.call(addr, 4, c.regs_.r[14], pc, now);
    p.maybe_return(pc, now);
  }
  static unsigned full(Cpu& c, const DecodedOp* d) {
    const std::uint8_t k = d->run_case;
    const std::uint64_t before = c.cycles_;
    const unsigned cost = kJitHandlers[k](c, d->op);
    if (k == kIdx_thumb16_PUSH || k == kIdx_thumb16_SUB_sp || k == kIdx_thumb16_ADD_reg_t2 ||
        k == kIdx_thumb16_MOV_reg || k == kIdx_thumb32)
      c.profile_->stack(c.regs_);
    c.profile_->cost<true>(d->next - 2, kCaseKind[k] == CaseKind::mem
                                            ? std::uint64_t{cost} - mem_base_cycles(k, d->op)
                                            : c.cycles_ + cost - before);
    return cost;
  }
};

const JitProfileHooks& Cpu::jit_profile_hooks() {
  static constexpr JitProfileHooks kHooks{&JitProfile::stack, &JitProfile::bl,
                                          &JitProfile::loop_head, &JitProfile::exit,
                                          &JitProfile::full};
  return kHooks;
}
#endif

#if !SIM_PROFILED_LOOPS
#if SIM_JIT
IdleDetector::Skip Cpu::idle_look(Cpu& cpu, std::uint64_t cycles, std::uint64_t executed) {
  return cpu.idle_.at_loop_head(cpu.regs_, cycles, executed, cpu.cycle_limit_, cpu.bus_.sram());
}
#endif

bool Cpu::jit_built() {
  return SIM_JIT;
}

#if SIM_JIT
std::unique_ptr<Jit> Cpu::make_jit(const JitProfileHooks* profile, Profiler* profiler) {
  const auto from_regs = [this](const void* p) {
    return static_cast<const char*>(p) - reinterpret_cast<const char*>(&regs_);
  };
  try {
    auto jit = std::make_unique<Jit>(
        Jit::Layout{&regs_, from_regs(this), from_regs(&cycles_), from_regs(&cycle_limit_),
                    from_regs(idle_.store_count()), bus_.sram().data(), bus_.flash().data(),
                    kJitHandlers.data(), &Cpu::idle_look, profile, profiler});
    jit->set_warmup(static_cast<std::uint8_t>(std::min(jit_warmup_, 255u)));
    return jit;
  } catch (const std::exception&) {  // no executable memory here: the interpreter runs all
    return nullptr;
  }
}
#endif

void Cpu::set_jit([[maybe_unused]] bool on) {
#if SIM_JIT
  if (on && !jit_) {
    jit_ = make_jit(nullptr, nullptr);
    if (jit_ && profile_) jit_profiled_ = make_jit(&jit_profile_hooks(), profile_);
  } else if (!on) {
    jit_.reset();
    jit_profiled_.reset();
  }
#endif
}

void Cpu::set_jit_warmup(unsigned runs) {
  jit_warmup_ = std::max(runs, 1u);
#if SIM_JIT
  const auto warmup = static_cast<std::uint8_t>(std::min(jit_warmup_, 255u));
  if (jit_) jit_->set_warmup(warmup);
  if (jit_profiled_) jit_profiled_->set_warmup(warmup);
#endif
}

std::uint64_t Cpu::jit_translations() const {
#if SIM_JIT
  if (jit_) return jit_->translations();
#endif
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Breakpoints. Every breakpoint address is kept out of the decoded blocks.

bool Cpu::insert_breakpoint(std::uint32_t addr) {
  if (!breakpoints_.insert(addr)) return false;
  decoded_.mark_stale();  // a block may hold it: decode again at the next run
  return true;
}

bool Cpu::remove_breakpoint(std::uint32_t addr) {
  if (!breakpoints_.erase(addr)) return false;
  decoded_.mark_stale();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Run loop. Time is derived from the cycle count (base_time_ + cycles x period) and pushed to
// the scheduler only before a device access and on return, so the per-instruction path is
// fetch, dispatch, add cycles.

void Cpu::on_device_access(void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  if (!c.running_) return;
  if (c.profile_) c.profile_->device_access();
  c.sched_.advance_to(c.now_time());
  c.device_touched_ = true;
  c.cycle_limit_ =
      0;  // leave the inner loop after this instruction: the model may have scheduled an event
}
#endif

// The inner loop: instructions until cycles_ reaches cycle_limit_, a decoded block at a time. A
// block runs from its head only when its opening run of fast instructions ends before the limit;
// after each full instruction the loop looks at the limit again (a device access or an
// exception sets it to 0) and leaves the block when regs_.pc went elsewhere. So every instruction
// starts before the limit, as one at a time would, and pc and the cycle count stay in
// registers through a run of fast ones. A block that does not fit, and code outside flash, run
// one instruction at a time through the same cases. Detect adds the idle look at taken
// backward branches; the plain loop has no cost for it.
//
// Dispatch is threaded where the compiler has computed goto (SIM_THREADED_DISPATCH, a CMake
// option): each case ends in its own indirect jump to the next, which the host predicts per
// case instead of at one shared jump. Otherwise one switch per instruction. Both run the same
// case bodies.
//
// Profile is the profiled loop: each block run as it starts and ends, the cycles of what is not
// fast, calls, returns, stack pointer changes and taken branches are reported to the profiler
// (the plain loop's code has none of it).

// In the profiled loop, after what may lower SP (PUSH, SUB SP, a write to a high register, MSR):
// the stack's low-water mark.
template <unsigned K, bool Profile, class R>
[[gnu::always_inline]] inline R Cpu::watch_sp(R cycles) {
  if constexpr (Profile &&
                (K == kIdx_thumb16_PUSH || K == kIdx_thumb16_SUB_sp ||
                 K == kIdx_thumb16_ADD_reg_t2 || K == kIdx_thumb16_MOV_reg || K == kIdx_thumb32))
    profile_->stack(regs_);
  return cycles;
}

template <bool Detect, bool Profile>
void Cpu::run_inner() {
  // Flash reloaded, the cache filled up in the last run or the breakpoints changed: start over.
  if (!decoded_.current(bus_.flash_generation())) [[unlikely]] {
    decoded_.clear(bus_.flash_generation());
#if SIM_JIT
    if (jit_) jit_->clear();  // it holds the old blocks
    if (jit_profiled_) jit_profiled_->clear();
#endif
  }
  DecodedOp* const* const block_of = decoded_.blocks();
#if SIM_JIT
  Jit* const jit = Profile ? jit_profiled_.get() : jit_.get();  // a local: stores cannot move it
#endif
  // Instructions executed, folded into instructions_ after the loop. A block adds the position
  // of the last one that ran as it leaves (DecodedOp::position), so the instructions in between
  // count nothing.
  std::uint64_t executed = 0;
  // pc and the cycle count are locals: published to regs_.pc and cycles_ before an instruction that
  // may look at them and read back after it, untouched by fast ones.
  std::uint32_t pc = regs_.pc;
  std::uint64_t cycle_count = cycles_;
  const DecodedOp* d;
  DecodedOp single[2];  // a single instruction and its end
  unsigned cost;

// The profiled loop's reports: the instruction's address, and its end of a block run.
#define SIM_ADDR (d->next - 2)
#define SIM_PROFILE(call) \
  if constexpr (Profile) profile_->call;
#define SIM_PROFILE_LEAVE(extra) \
  SIM_PROFILE(leave<Detect>(SIM_ADDR, d->position, cycle_count, extra))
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
#define SIM_DISPATCH goto* kLabels[d->run_case];
#define SIM_NEXT \
  ++d;           \
  SIM_DISPATCH
#else
#define SIM_CASE(label, value) case value:
#define SIM_DISPATCH switch (d->run_case)
#define SIM_NEXT \
  ++d;           \
  continue;
#endif
#if SIM_JIT
// A block with translated code runs there, on through the blocks it chains to (the plain
// translation doing the idle look itself), and comes back at regs_.pc, or, from the profiled
// translation in a detecting run, at a taken backward branch for the idle look here. The
// profiled loops run the profiled translation where its inline counters apply (else the block
// runs interpreted).
#define SIM_TRANSLATED                                                           \
  if (jit && (!Profile || profile_->inline_counters())) {                        \
    if (const void* code = jit->code(d, decoded_, bus_.flash(), breakpoints_)) { \
      if constexpr (Profile) profile_->resume(cycle_count);                      \
      JitRun r{cycle_count, executed, Detect};                                   \
      d = jit->run(code, r);                                                     \
      cycle_count = r.cycles;                                                    \
      executed = r.executed;                                                     \
      if (d) goto backward;                                                      \
      pc = regs_.pc;                                                             \
      goto next_block;                                                           \
    }                                                                            \
  }
#else
#define SIM_TRANSLATED
#endif
// A fast case: no look at regs_.pc, cycles_ or the limit.
#define SIM_FAST(call) \
  call;                \
  ++cycle_count;       \
  SIM_NEXT
// A mem case leaves the block when the limit moved (a fault also moved regs_.pc); a full case also
// when regs_.pc went elsewhere.
#define SIM_MEM(call)                                                                            \
  regs_.pc = d->next;                                                                            \
  cycles_ = cycle_count;                                                                         \
  cost = call;                                                                                   \
  SIM_PROFILE(cost<Detect>(SIM_ADDR, std::uint64_t{cost} - mem_base_cycles(d->run_case, d->op))) \
  cycle_count += cost;                                                                           \
  if (cycle_count + d->fast_cycles >= cycle_limit_) [[unlikely]]                                 \
    goto leave;                                                                                  \
  SIM_NEXT
#define SIM_FULL(call)                                                                 \
  regs_.pc = d->next;                                                                  \
  cycles_ = cycle_count;                                                               \
  cost = call;                                                                         \
  SIM_PROFILE(cost<Detect>(SIM_ADDR, cycles_ + cost - cycle_count))                    \
  cycle_count = cycles_ + cost;                                                        \
  if (regs_.pc != d->next || cycle_count + d->fast_cycles >= cycle_limit_) goto leave; \
  SIM_NEXT

  for (;;) {
    if (cycle_count >= cycle_limit_) break;
    d = nullptr;
    if (const std::uint32_t o = pc - Bus::kFlashBase; o < Bus::kFlashSize) [[likely]] {
      d = block_of[o >> 1];
      if (!d) [[unlikely]]
        d = decoded_.decode_block(pc, bus_.flash(), breakpoints_);
      if (d && cycle_count + d->fast_cycles < cycle_limit_) [[likely]] {
        SIM_TRANSLATED
        ++d;
        goto run;
      }
    }
    if (d) {
      single[0] = d[1];
    } else {
      if (breakpoints_armed_ && is_breakpoint(pc)) {
        at_breakpoint_ = true;
        break;
      }
      std::uint16_t op = 0;
      if (!bus_.fetch16(pc, op)) {
        regs_.pc = insn_addr_ = pc;
        cycles_ = cycle_count;
        raise_fault("instruction fetch from unmapped address " + hex(pc));
        pc = regs_.pc;
        cycle_count = cycles_;
        break;
      }
      single[0] = DecodedFlash::decode(op, pc);
    }
    single[0].fast_cycles = 0;
    single[1] = DecodedFlash::end_entry(single[0].next, 1);
    d = single;
  run:
    SIM_PROFILE(enter<Detect>(SIM_ADDR, cycle_count))
#if !SIM_THREADED_DISPATCH
    for (;;)
#endif
    {
      SIM_DISPATCH {
#define INST(id, name, pattern, format)                                    \
  SIM_CASE(L_##id, kIdx_##id)                                              \
  if constexpr (kCaseKind[kIdx_##id] == CaseKind::fast) {                  \
    SIM_FAST((watch_sp<kIdx_##id, Profile>(Exec::id(*this, d->op))))       \
  } else if constexpr (kCaseKind[kIdx_##id] == CaseKind::mem) {            \
    SIM_MEM((watch_sp<kIdx_##id, Profile>(Exec::id(*this, d->op))))        \
  } else {                                                                 \
    if constexpr (kIdx_##id == kIdx_thumb16_B) {                           \
      if (d->op != thumb::kBranchToSelf || regs_.ipsr == 0) [[likely]] {   \
        cycle_count += 3;                                                  \
        executed += d->position;                                           \
        SIM_PROFILE_LEAVE(0) /* its 3 cycles: the profiler's, per count */ \
        if ((Detect || Profile) && (d->op & 0x400)) goto backward;         \
        goto chain;                                                        \
      }                                                                    \
    }                                                                      \
    SIM_FULL((watch_sp<kIdx_##id, Profile>(Exec::id(*this, d->op))))       \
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
#define X(n)                                                                               \
  SIM_CASE(L_bcond##n, kCaseBCond0 + n)                                                    \
  if (ControlOps::cond_holds<n>(regs_.nz >> 63, static_cast<std::uint32_t>(regs_.nz) == 0, \
                                regs_.c != 0, regs_.v != 0)) {                             \
    cycle_count += 3;                                                                      \
    executed += d->position;                                                               \
    SIM_PROFILE(taken<Detect>(SIM_ADDR))                                                   \
    SIM_PROFILE_LEAVE(0) /* the 2 beyond its one: the profiler's, per taken */             \
    if ((Detect || Profile) && (d->op & 0x80)) goto backward;                              \
    goto chain;                                                                            \
  }                                                                                        \
  SIM_FAST((void)0)
        SIM_B_CONDS(X)
#undef X
#define X(n)                            \
  SIM_CASE(L_shift##n, kCaseShift0 + n) \
  SIM_FAST(Exec::shift_imm<n>(*this, d->op))
        SIM_SHIFTS(X)
#undef X
        SIM_CASE(L_ldr_const, kCaseLdrConst)
        regs_.r[(d->op >> 8) & 7] = d->literal;
        cycle_count += 2;  // the profiler counts them (mem_base_cycles())
        SIM_NEXT
        // BL: a static branch, as B.
        SIM_CASE(L_bl, kCaseBL)
        regs_.r[14] = (d->next + 2) | 1;
        cycle_count += 4;
        executed += d->position;
        SIM_PROFILE_LEAVE(4)
        SIM_PROFILE(call(SIM_ADDR, 4, regs_.r[14], branch_target(*d), cycle_count))
        goto chain;
        SIM_CASE(L_end, kCaseEnd)
        pc = d->next;
        executed += d->position - 1;
        SIM_PROFILE(leave<Detect>(d[-1].next - 2, d->position - 1u, cycle_count))
        goto next_block;
#if !SIM_THREADED_DISPATCH
        default:
          __builtin_unreachable();  // only the cases above are decoded
#endif
      }
    }
  leave:
    pc = regs_.pc;
    executed += d->position;
    if constexpr (Profile) {
      profile_->leave<Detect>(SIM_ADDR, d->position, cycle_count);
      if ((d->op & 0xFF87) == 0x4780)  // BLX (register)
        profile_->call(SIM_ADDR, 2, regs_.r[14], pc, cycle_count);
      else if ((d->op >> 11) == 0x1E)  // BL run on its own
        profile_->call(SIM_ADDR, 4, regs_.r[14], pc, cycle_count);
      profile_->maybe_return(pc, cycle_count);
    }
    goto next_block;
    // A taken backward branch: a loop head, where idle iterations can be skipped.
  backward:
    if constexpr (Detect || Profile) {
      regs_.pc = pc = branch_target(*d);
      if constexpr (Profile) profile_->loop_head(regs_, cycle_count, idle_.stores(), bus_.sram());
      if constexpr (Detect) {
        const IdleDetector::Skip s =
            idle_.at_loop_head(regs_, cycle_count, executed, cycle_limit_, bus_.sram());
        cycle_count += s.cycles;
        executed += s.instructions;
        if constexpr (Profile)
          profile_->after_idle_look(s.cycles, idle_.period_start(), cycle_count);
      }
    }
    // A static branch, taken: straight on into the target's block, looked up once per branch.
  chain : {
    const DecodedOp* to = d->target;
    if (!to) [[unlikely]] {
      pc = branch_target(*d);
      if (d == single || pc - Bus::kFlashBase >= Bus::kFlashSize) goto next_block;
      to = block_of[(pc - Bus::kFlashBase) >> 1];
      if (!to && !(to = decoded_.decode_block(pc, bus_.flash(), breakpoints_))) goto next_block;
      const_cast<DecodedOp*>(d)->target = to;
    }
    d = to;
    pc = d->next;  // the header holds the block's address
    if (cycle_count + d->fast_cycles >= cycle_limit_)
      goto next_block;  // the head runs it one at a time, or ends
    SIM_TRANSLATED
    ++d;
    goto run;
  }
  next_block:;
  }
#undef SIM_TRANSLATED
#undef SIM_FULL
#undef SIM_MEM
#undef SIM_FAST
#undef SIM_DISPATCH
#undef SIM_NEXT
#undef SIM_CASE
#undef SIM_PROFILE_LEAVE
#undef SIM_PROFILE
#undef SIM_ADDR
  regs_.pc = pc;
  cycles_ = cycle_count;
  instructions_ += executed;
  if constexpr (Profile) profile_->end_run();
  // Whatever ended the inner loop (an event due, a device access, an exception) may change
  // what the loop sees: the snapshot no longer proves anything.
  idle_.end_run();
}

#if SIM_PROFILED_LOOPS
template void Cpu::run_inner<false, true>();
template void Cpu::run_inner<true, true>();
#else
extern template void Cpu::run_inner<false, true>();
extern template void Cpu::run_inner<true, true>();

void Cpu::run_until(Time limit) {
  at_breakpoint_ = false;
  time_limit_ = limit;
  base_time_ = sched_.now();
  base_cycles_ = cycles_;
  running_ = true;
  for (;;) {
    const Time now = now_time();
    if (now >= time_limit_) break;
    if (recheck_exceptions_) {
      const bool stopped_before = stop_ != Stop::none;
      if (!check_exceptions()) {
        if (stop_ != Stop::none && !stopped_before) break;  // stopped at this boundary
        if (stop_ != Stop::none || sleeping_) {
          // Nothing executes until an event: jump to the limit in whole cycles.
          const Time t = now_time();
          if (t < time_limit_ && time_limit_ != kNever) {
            const std::uint64_t from = cycles_;
            cycles_ += div_up(time_limit_ - t, cycle_period_);
            if (profile_ && sleeping_ && stop_ == Stop::none) profile_->sleep(from, cycles_);
          }
          recheck_exceptions_ = true;
          break;
        }
        continue;  // a fault was taken instead of executing
      }
      if (now_time() >= time_limit_) break;
    }
    const Time left = time_limit_ - now_time();
    cycle_limit_ = left / cycle_period_ >= (~std::uint64_t{0} - cycles_)
                       ? ~std::uint64_t{0}
                       : cycles_ + div_up(left, cycle_period_);
    // Without detection the inner loop stops at the next sample to turn it on.
    const bool detect = idle_.before_run(cycles_, cycle_limit_);
    if (profile_) [[unlikely]] {
      if (detect)
        run_inner<true, true>();
      else
        run_inner<false, true>();
    } else if (detect) {
      run_inner<true, false>();
    } else {
      run_inner<false, false>();
    }
    if (stop_ != Stop::none || at_breakpoint_) break;
    if (device_touched_) {
      device_touched_ = false;
      time_limit_ = std::min(time_limit_, sched_.next_time());
    }
  }
  const Time end = now_time();
  running_ = false;
  sched_.advance_to(std::max(sched_.now(), end));
}

#endif

}  // namespace sim
