// The block translator: each decoded flash block becomes x86-64 code that runs its instructions
// as the interpreter's cases do (register-only ones inline through jit_emit, SRAM and flash
// accesses inline, the rest through the interpreter's handlers) and chains to the next block.
#include "cpu/jit.h"

#include <xbyak/xbyak.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <type_traits>

#include "cpu/jit_emit.h"
#include "cpu/profiler.h"
#include "cpu/run_cases.h"
#include "cpu/thumb_fields.h"
#include "soc/bus.h"

namespace sim {

using namespace cases;
using namespace Xbyak::util;

namespace {

constexpr std::size_t kCodeSize = 8u << 20;
// Room that one block's code always fits in: the buffer starts over below it.
constexpr std::size_t kBlockRoom = 64u << 10;

constexpr int kPc = offsetof(Registers, pc);
constexpr int kIpsr = offsetof(Registers, ipsr);
constexpr int kRunCycles = offsetof(JitRun, cycles);
constexpr int kRunExecuted = offsetof(JitRun, executed);
constexpr int kRunDetect = offsetof(JitRun, detect);
constexpr int kRunStepsBase = offsetof(JitRun, steps_base);

// Host registers in translated code: rbx = &Registers (jit_emit's convention), rbp = the
// JitRun, r12 = the cycle count, r13 = instructions executed, r14 = SRAM, r15 = flash.
const Xbyak::Reg64& kCycles = r12;
const Xbyak::Reg64& kExecuted = r13;
const Xbyak::Reg64& kSram = r14;
const Xbyak::Reg64& kFlash = r15;

}  // namespace

extern "C" void __register_frame(void*);
extern "C" void __deregister_frame(void*);

// The code buffer, with unwind information for all of it: C++ exceptions thrown by a handler
// (a trace file that cannot be written, say) pass through translated code to the run loop's
// caller. Translated code keeps one frame shape throughout (the entry stub's pushes), so one
// FDE describes the whole buffer.
struct Jit::Gen : Xbyak::CodeGenerator {
  Gen() : Xbyak::CodeGenerator(kCodeSize) {
    const auto begin = reinterpret_cast<std::uintptr_t>(getCode());
    std::uint8_t* p = eh_frame_;
    const auto u32 = [&](std::uint32_t v) { std::memcpy(p, &v, 4), p += 4; };
    const auto u64 = [&](std::uint64_t v) { std::memcpy(p, &v, 8), p += 8; };
    const auto bytes = [&](std::initializer_list<std::uint8_t> b) {
      for (const std::uint8_t x : b) *p++ = x;
    };
    // CIE: code alignment 1, data alignment -8, return address in r16, absolute pointers.
    std::uint8_t* const cie = p;
    u32(0);
    u32(0);
    bytes({1, 'z', 'R', 0, 1, 0x78, 16, 1, 0x00});
    bytes({0x0c, 7, 8, 0x90, 1});  // CFA = rsp + 8, return address at CFA - 8
    while ((p - cie) % 8 != 4) *p++ = 0;
    const auto cie_len = static_cast<std::uint32_t>(p - cie - 4);
    std::memcpy(cie, &cie_len, 4);
    // FDE for the buffer: CFA = rsp + 64 (return address, six pushes, the alignment word);
    // rbx, rbp, r12-r15 saved below the return address.
    std::uint8_t* const fde = p;
    u32(0);
    u32(static_cast<std::uint32_t>(p - cie));
    u64(begin);
    u64(kCodeSize);
    bytes({0, 0x0e, 64, 0x83, 2, 0x86, 3, 0x8c, 4, 0x8d, 5, 0x8e, 6, 0x8f, 7});
    while ((p - fde) % 8 != 4) *p++ = 0;
    const auto fde_len = static_cast<std::uint32_t>(p - fde - 4);
    std::memcpy(fde, &fde_len, 4);
    u32(0);  // end of the table
    __register_frame(eh_frame_);
  }
  ~Gen() { __deregister_frame(eh_frame_); }
  Gen(const Gen&) = delete;
  Gen& operator=(const Gen&) = delete;

  alignas(8) std::uint8_t eh_frame_[96]{};
};

namespace {

// One block's translation. The main path is straight-line code; exits and slow paths go out of
// line after it (`tail`), so that the common path falls through.
class BlockTranslator {
 public:
  BlockTranslator(Xbyak::CodeGenerator& g, const Jit::Layout& layout, const void* exit,
                  const void* exit_rax, const void* targets, const std::vector<const void*>& code,
                  std::vector<std::vector<std::uint8_t*>>& links, DecodedFlash& decoded,
                  std::span<const std::uint8_t> flash, const BreakpointSet& breakpoints)
      : g_(g),
        l_(layout),
        exit_(exit),
        exit_rax_(exit_rax),
        targets_(targets),
        code_(code),
        links_(links),
        decoded_(decoded),
        flash_(flash),
        breakpoints_(breakpoints),
        p_(layout.profile),
        pf_(layout.profiler ? layout.profiler->fields() : Profiler::Fields{}) {}

  void translate(const DecodedOp* head);

 private:
  Xbyak::Label& label() { return labels_.emplace_back(); }
  Xbyak::Address reg(unsigned n) const { return g_.dword[rbx + 4 * static_cast<int>(n)]; }
  // Guest register n for an inline access: the cache's host register (loaded now if it holds
  // none for n) or the Registers word.
  void guest_to(const Xbyak::Reg32& to, unsigned n, bool add = false) {
    const Xbyak::Operand& from = cached(n) ? slot(n) : static_cast<const Xbyak::Operand&>(mem(n));
    add ? g_.add(to, from) : g_.mov(to, from);
  }
  bool cached(unsigned n) const { return cache_ && n < 8; }
  const Xbyak::Reg32& slot(unsigned n) { return cache_->reg32(cache_->get(g_, n)); }
  const Xbyak::Address& mem(unsigned n) { return mem_ = reg(n); }
  Xbyak::Address field(std::ptrdiff_t off) const { return g_.qword[rbx + static_cast<int>(off)]; }
  // Cycles since the last look (fast instructions, inline accesses), added before anything
  // sees r12; `extra` with them.
  void flush(unsigned extra = 0) {
    if (pending_ + extra) g_.add(kCycles, static_cast<int>(pending_ + extra));
    pending_ = 0;
  }
  void call_handler(const DecodedOp& d);
  // Publishes pc (past d) and the cycle count, as the handlers and device models expect them.
  void publish(const DecodedOp& d) {
    g_.mov(g_.dword[rbx + kPc], d.next);
    g_.mov(field(l_.cycles), kCycles);
  }
  // Jumps to `to` when r12 + `cycles` reaches the limit (the look after a mem or full one).
  void check_limit(unsigned cycles, const Xbyak::Label& to) {
    g_.lea(rax, g_.ptr[kCycles + static_cast<int>(cycles)]);
    g_.cmp(rax, field(l_.cycle_limit));
    g_.jae(to, Xbyak::CodeGenerator::T_NEAR);
  }
  // An exit after d: executed += its position, pc as regs_.pc holds it (or `pc`).
  Xbyak::Label& leave(const DecodedOp& d, bool set_pc) {
    Xbyak::Label& l = label();
    const std::uint32_t pc = d.next;
    const unsigned pos = d.position;
    const jit::RegCache::Held held = cache_ ? cache_->held() : jit::RegCache::Held{};
    tail_.push_back([this, &l, pc, pos, set_pc, held] {
      g_.L(l);
      if (cache_) cache_->store(g_, held);  // what the cache held where it left
      if (set_pc) g_.mov(g_.dword[rbx + kPc], pc);
      g_.add(kExecuted, static_cast<int>(pos));
      if (p_) profile_leave(p_->exit, pc - 2);
      g_.jmp(exit_, Xbyak::CodeGenerator::T_NEAR);
    });
    return l;
  }
  void exit_at(std::uint32_t pc) {
    g_.mov(g_.dword[rbx + kPc], pc);
    g_.jmp(exit_, Xbyak::CodeGenerator::T_NEAR);
  }
  // A taken branch (cycles and executed counted), then on into the target's block. At a
  // backward one in a detecting run, the idle look: the plain translation calls the detector as
  // the run loop would (pc at the target, the skipped iterations counted; the chain's look at
  // the limit sees a limit it moved); the profiled one leaves for the profiled run loop's look,
  // which reports around it.
  void taken(const DecodedOp& d, bool backward) {
    const std::uint32_t to = branch_target(d);
    if (backward) {
      Xbyak::Label& look = label();
      g_.cmp(g_.byte[rbp + kRunDetect], 0);
      g_.jne(look, Xbyak::CodeGenerator::T_NEAR);
      const DecodedOp* op = &d;
      if (p_) {
        profile_loop_head(d);  // the profiled loop's, where no idle look follows
        tail_.push_back([this, &look, op, last = last_, store = store_last_] {
          g_.L(look);
          if (store) store_last(last);
          g_.mov(rax, reinterpret_cast<std::uintptr_t>(op));
          g_.jmp(exit_rax_, Xbyak::CodeGenerator::T_NEAR);
        });
      } else {
        Xbyak::Label& looked = label();
        g_.L(looked);
        tail_.push_back([this, &look, &looked, to] {
          g_.L(look);
          g_.mov(g_.dword[rbx + kPc], to);
          g_.lea(rdi, g_.ptr[rbx + static_cast<int>(l_.cpu)]);
          g_.mov(rsi, kCycles);
          g_.mov(rdx, kExecuted);
          g_.mov(rax, reinterpret_cast<std::uintptr_t>(l_.idle_look));
          g_.call(rax);
          // Two 64-bit words come back in rax (cycles) and rdx (instructions).
          static_assert(sizeof(IdleDetector::Skip) == 16 &&
                        std::is_trivially_copyable_v<IdleDetector::Skip> &&
                        offsetof(IdleDetector::Skip, instructions) == 8);
          g_.add(kCycles, rax);
          g_.add(kExecuted, rdx);
          g_.jmp(looked, Xbyak::CodeGenerator::T_NEAR);
        });
      }
    }
    chain(to);
  }
  void chain(std::uint32_t to);
  void goto_pc();
  // The profiled translation's reports (p_ set): calls to the core's hooks with the Cpu and
  // the arguments as the profiled run loop passes them, at the same points.
  // The profiler's instruction count is r13 + JitRun::steps_base: written before each call
  // (less `adjust`, the position the hook's leave() adds itself, already in r13) and taken
  // back after it. The return value in eax stays.
  template <class Fn>
  void call_hook(Fn fn, unsigned adjust = 0) {
    const int steps = static_cast<int>(pf_.steps);
    g_.mov(rax, g_.qword[rbp + kRunStepsBase]);
    g_.add(rax, kExecuted);
    if (adjust) g_.sub(rax, static_cast<int>(adjust));
    g_.mov(rcx, reinterpret_cast<std::uintptr_t>(l_.profiler));
    g_.mov(g_.qword[rcx + steps], rax);
    g_.lea(rdi, g_.ptr[rbx + static_cast<int>(l_.cpu)]);
    g_.mov(rax, reinterpret_cast<std::uintptr_t>(fn));
    g_.call(rax);
    g_.mov(rdx, reinterpret_cast<std::uintptr_t>(l_.profiler));
    g_.mov(rcx, g_.qword[rdx + steps]);
    g_.sub(rcx, kExecuted);
    g_.mov(g_.qword[rbp + kRunStepsBase], rcx);
  }
  // A run's end after the instruction at addr (found by its address in the decoded block),
  // at r12.
  void profile_leave(void (*fn)(Cpu&, const DecodedOp*, std::uint64_t), std::uint32_t addr) {
    const DecodedOp* d = op_at(addr);
    g_.mov(rsi, reinterpret_cast<std::uintptr_t>(d));
    g_.mov(rdx, kCycles);
    call_hook(fn, d->position);
  }
  // The Profiler in rax, for its fields. Translated code runs profiled only while the journal
  // is off and no handler awaits its first instruction (Profiler::inline_counters()), so the
  // counters are updated inline as Profiler::enter/leave/cost would: a handler that enters an
  // exception moves the limit, and the code leaves through the exit hook before any more.
  void profiler() { g_.mov(rax, reinterpret_cast<std::uintptr_t>(l_.profiler)); }
  Xbyak::Address pfield(std::ptrdiff_t off) const { return g_.qword[rax + static_cast<int>(off)]; }
  std::uintptr_t counters(std::uint32_t addr) const {
    return reinterpret_cast<std::uintptr_t>(l_.profiler->counters(addr));
  }
  // Profiler::cost.
  void profile_cost(const DecodedOp& d, int cycles) {  // modulo 2^64, as the profiler adds
    g_.mov(rax, counters(d.next - 2) + 16);
    g_.add(g_.qword[rax], cycles);
  }
  void profile_loop_head(const DecodedOp& d);
  // Profiler::enter at the block's first instruction, the cycle count in r12: the cycles since
  // the last charge are none (Profiler::resume() as translated code starts). The profiler's
  // in_run matters only to an exception entered within the run, which only a handler enters:
  // translated code sets it around the handler alone (run_handler()), and clear elsewhere.
  void profile_enter(std::uint32_t addr) {
    g_.mov(rdx, counters(addr));
    g_.add(g_.qword[rdx], 1);
  }
  // Profiler::leave after the instruction at addr at r12 (extra: a taken branch's cycles;
  // taken: a B (cond)'s), which chain() follows. Where the next uncharged cycles go (last,
  // last_cycle) only the run loop reads, and handlers only within a run, where last_cycle
  // comes to the same: both are stored only where the chain leaves for the run loop
  // (store_last()), not on into the next block, whose end stores them.
  void profile_leave_at(std::uint32_t addr, unsigned position, unsigned extra, bool taken) {
    g_.mov(rdx, counters(addr));
    if (extra) g_.add(g_.qword[rdx + 16], static_cast<int>(extra));
    if (taken) g_.add(g_.qword[rdx + 24], 1);
    g_.add(g_.qword[rdx + 8], 1);
    static_cast<void>(position);  // in r13 (call_hook())
    last_ = addr;
    store_last_ = true;
  }
  // The profiler's last and last_cycle as Profiler::leave after addr at r12 sets them.
  void store_last(std::uint32_t addr) {
    profiler();
    g_.mov(rdx, counters(addr) + 16);
    g_.mov(pfield(pf_.last), rdx);
    g_.mov(pfield(pf_.last_cycle), kCycles);
  }
  // After what may lower SP, as the run loop's watch_sp: whether it called the hook.
  bool profile_stack(const DecodedOp& d) {
    const std::uint8_t k = d.run_case;
    if (k != kIdx_thumb16_PUSH && k != kIdx_thumb16_SUB_sp && k != kIdx_thumb16_ADD_reg_t2 &&
        k != kIdx_thumb16_MOV_reg)
      return false;
    call_hook(p_->stack);
    return true;
  }
  // The handler of d (the profiled one reports its cost), cycles in rax.
  void run_handler(const DecodedOp& d) {
    if (!p_) return call_handler(d);
    profiler();
    g_.mov(g_.byte[rax + static_cast<int>(pf_.in_run)], 1);
    g_.mov(rsi, reinterpret_cast<std::uintptr_t>(&d));
    call_hook(p_->full);
    g_.mov(g_.byte[rdx + static_cast<int>(pf_.in_run)], 0);  // the Profiler in rdx (call_hook())
    g_.mov(eax, eax);
  }
  const DecodedOp* op_at(std::uint32_t addr) const {
    for (const DecodedOp* d = first_;; ++d)
      if (d->next - 2 == addr || d->run_case == kCaseEnd) return d;
  }
  void emit_mem(const DecodedOp& d);
  void emit_full(const DecodedOp& d);
  // A single load or store as translated inline: width, sign extension, data register, and
  // whether its address is SP-based (word-aligned by construction).
  struct Transfer {
    unsigned size = 4;
    bool sign = false, sp = false;
    unsigned t = 0;
  };
  bool emit_address(const DecodedOp& d, bool store, Transfer& x);
  bool emit_load(const DecodedOp& d, Xbyak::Label& slow);
  bool emit_store(const DecodedOp& d, Xbyak::Label& slow);
  unsigned emit_list(const DecodedOp& d, Xbyak::Label& slow);
  bool emit_branch_write(const DecodedOp& d);

  Xbyak::CodeGenerator& g_;
  const Jit::Layout& l_;
  const void* const exit_;
  const void* const exit_rax_;
  const void* const targets_;  // Jit::targets_: code and head cycles by flash halfword
  const std::vector<const void*>& code_;
  std::vector<std::vector<std::uint8_t*>>& links_;  // Jit::links_
  DecodedFlash& decoded_;
  const std::span<const std::uint8_t> flash_;
  const BreakpointSet& breakpoints_;
  const JitProfileHooks* const p_;  // null: the plain translation
  const Profiler::Fields pf_;
  const DecodedOp* first_ = nullptr;
  unsigned pending_ = 0;
  jit::RegCache* cache_ = nullptr;  // r0-r7 through runs of inline instructions (translate())
  Xbyak::Address mem_ = reg(0);
  // The cycles after the instruction being translated up to the start of the next one that
  // looks at the limit itself (see translate()), and whether a look since the block's start
  // covers the instruction.
  unsigned cover_ = 0;
  bool covered_ = false;
  // Profiled: the run profile_leave_at() ended, whose last and last_cycle the chain after it
  // stores where it leaves (a hook's leave() stores its own).
  std::uint32_t last_ = 0;
  bool store_last_ = false;
  std::deque<Xbyak::Label> labels_;         // stable addresses: jumps refer to them until defined
  std::deque<std::function<void()>> tail_;  // grows while it is emitted
};

void BlockTranslator::call_handler(const DecodedOp& d) {
  g_.lea(rdi, g_.ptr[rbx + static_cast<int>(l_.cpu)]);
  g_.mov(esi, d.op);
  g_.mov(rax, reinterpret_cast<std::uintptr_t>(l_.handlers[d.run_case]));
  g_.call(rax);
  g_.mov(eax, eax);  // the cycles, zero-extended
}

void BlockTranslator::chain(std::uint32_t to) {
  const DecodedOp* t = nullptr;
  if (const std::uint32_t o = to - Bus::kFlashBase; o < Bus::kFlashSize) {
    t = decoded_.blocks()[o >> 1];
    if (!t) t = decoded_.decode_block(to, flash_, breakpoints_);
  }
  const std::uint32_t last = last_;
  const bool store = store_last_;
  store_last_ = false;
  if (!t) {
    if (store) store_last(last);
    exit_at(to);
    return;
  }
  Xbyak::Label& miss = label();
  tail_.push_back([this, &miss, to, last, store] {
    g_.L(miss);
    if (store) store_last(last);
    exit_at(to);
  });
  g_.lea(rax, g_.ptr[kCycles + t->fast_cycles]);
  g_.cmp(rax, field(l_.cycle_limit));
  g_.jae(miss, Xbyak::CodeGenerator::T_NEAR);
  const std::size_t slot = (to - Bus::kFlashBase) >> 1;
  if (const void* c = code_[slot]) {
    g_.jmp(c, Xbyak::CodeGenerator::T_NEAR);
  } else {  // through the table until the target is translated, then straight (links_)
    Xbyak::Label& lookup = label();
    g_.jmp(lookup, Xbyak::CodeGenerator::T_NEAR);
    links_[slot].push_back(const_cast<std::uint8_t*>(g_.getCurr()) - 4);
    const void* const* entry = &code_[slot];
    tail_.push_back([this, &lookup, &miss, entry] {
      g_.L(lookup);
      g_.mov(rax, reinterpret_cast<std::uintptr_t>(entry));
      g_.mov(rax, g_.ptr[rax]);
      g_.test(rax, rax);
      g_.jz(miss, Xbyak::CodeGenerator::T_NEAR);
      g_.jmp(rax);
    });
  }
}

// Goes on at regs_.pc (moved by a handler or an inline return), as the run loop's head would:
// in the block there when it has code and its head look passes; else leaves. One table entry
// per flash halfword holds both (the code is the exit where there is none). Emitted at each
// place that needs it, so that the host predicts each indirect jump on its own.
void BlockTranslator::goto_pc() {
  g_.mov(eax, g_.dword[rbx + kPc]);
  g_.lea(ecx, g_.ptr[rax - static_cast<int>(Bus::kFlashBase)]);
  g_.cmp(ecx, Bus::kFlashSize);
  g_.jae(exit_);
  // Entries of 16 bytes (code, head cycles): entry o / 2 at o * 8, pc being even.
  g_.mov(rdx, reinterpret_cast<std::uintptr_t>(targets_));
  g_.mov(rax, g_.qword[rdx + rcx * 8 + 8]);
  g_.add(rax, kCycles);
  g_.cmp(rax, field(l_.cycle_limit));
  g_.jae(exit_);
  g_.jmp(g_.qword[rdx + rcx * 8]);
}

// Profiler::loop_head at d, a taken backward branch, r12 after it. Inline where the iteration
// was idle as the profiler sees it (the loop look valid, no store since, the same registers):
// the idle cycles grow. Otherwise the hook.
void BlockTranslator::profile_loop_head(const DecodedOp& d) {
  static_assert(offsetof(Registers, pc) == 64 && offsetof(Registers, nz) == 72 &&
                offsetof(Registers, c) == 80 && offsetof(Registers, v) == 81 &&
                offsetof(Registers, ipsr) == 84 && offsetof(Registers, sp_other) == 88 &&
                offsetof(Registers, spsel) == 92 && offsetof(Registers, primask) == 93 &&
                offsetof(Registers, event) == 94 && offsetof(Registers, thumb_fault) == 95 &&
                sizeof(Registers) == 96);
  Xbyak::Label& slow = label();
  Xbyak::Label& back = label();
  profiler();
  g_.cmp(g_.byte[rax + static_cast<int>(pf_.loop_valid)], 0);
  g_.je(slow, Xbyak::CodeGenerator::T_NEAR);
  g_.mov(rcx, g_.qword[rbx + static_cast<int>(l_.stores)]);
  g_.cmp(rcx, g_.qword[rax + static_cast<int>(pf_.loop_stores)]);
  g_.jne(slow, Xbyak::CodeGenerator::T_NEAR);
  // Every member, the padding left out, leaving at the first that differs. Each load is as
  // wide as the stores that most often write its bytes (a wider one would wait for them): the
  // registers but r8-r11, nz, c and v one by one; r8-r11 (which only high-register moves and
  // additions write), ipsr with sp_other and the flag bytes (which only handlers write), two or
  // four at a time. pc (which the hook sets itself) is the branch target.
  const int lr = static_cast<int>(pf_.loop_regs);
  const auto same = [&](int at, int size) {
    if (size == 8) {
      g_.mov(rdx, g_.qword[rbx + at]);
      g_.cmp(rdx, g_.qword[rax + lr + at]);
    } else if (size == 4) {
      g_.mov(edx, g_.dword[rbx + at]);
      g_.cmp(edx, g_.dword[rax + lr + at]);
    } else {
      g_.movzx(edx, g_.byte[rbx + at]);
      g_.cmp(dl, g_.byte[rax + lr + at]);
    }
    g_.jne(slow, Xbyak::CodeGenerator::T_NEAR);
  };
  for (int at = 0; at < 32; at += 4) same(at, 4);
  same(32, 8);
  same(40, 8);
  for (int at = 48; at < 64; at += 4) same(at, 4);
  g_.cmp(g_.dword[rax + lr + 64], branch_target(d));
  g_.jne(slow, Xbyak::CodeGenerator::T_NEAR);
  same(72, 8);
  same(80, 1);
  same(81, 1);
  same(84, 8);
  same(92, 4);
  g_.mov(rcx, kCycles);
  g_.sub(rcx, g_.qword[rax + static_cast<int>(pf_.loop_cycle)]);
  g_.add(g_.qword[rax + static_cast<int>(pf_.idle_cycles)], rcx);
  g_.mov(g_.qword[rax + static_cast<int>(pf_.loop_cycle)], kCycles);
  g_.L(back);
  const DecodedOp* op = &d;
  tail_.push_back([this, &slow, &back, op] {
    g_.L(slow);
    g_.mov(rsi, reinterpret_cast<std::uintptr_t>(op));
    g_.mov(rdx, kCycles);
    call_hook(p_->loop_head);
    g_.jmp(back, Xbyak::CodeGenerator::T_NEAR);
  });
}

// A full instruction: the handler with pc and cycles published; leaves when the limit came
// (as the interpreter's SIM_FULL), and goes on at the block of a pc it moved (goto_pc).
void BlockTranslator::emit_full(const DecodedOp& d) {
  publish(d);
  run_handler(d);
  g_.mov(kCycles, field(l_.cycles));
  g_.add(kCycles, rax);
  Xbyak::Label& moved = label();
  const unsigned pos = d.position;
  const std::uint32_t addr = d.next - 2;
  tail_.push_back([this, &moved, pos, addr] {
    g_.L(moved);
    g_.add(kExecuted, static_cast<int>(pos));
    if (p_) profile_leave(p_->exit, addr);
    goto_pc();
  });
  g_.cmp(g_.dword[rbx + kPc], d.next);
  g_.jne(moved, Xbyak::CodeGenerator::T_NEAR);
  check_limit(cover_, leave(d, false));
}

// The single load (store false) or store forms translated inline, their address put into eax:
// [Rn + imm5 * size], [SP + imm8 * 4] or [Rn + Rm]. False, emitting nothing, for the rest.
bool BlockTranslator::emit_address(const DecodedOp& d, bool store, Transfer& x) {
  enum class Form : std::uint8_t { imm, sp, reg };
  struct Row {
    std::uint8_t run_case;
    bool store;
    std::uint8_t size;
    bool sign;
    Form form;
  };
  static constexpr Row kRows[] = {
      {kIdx_thumb16_LDR_imm, false, 4, false, Form::imm},
      {kIdx_thumb16_LDRH_imm, false, 2, false, Form::imm},
      {kIdx_thumb16_LDRB_imm, false, 1, false, Form::imm},
      {kIdx_thumb16_LDR_sp, false, 4, false, Form::sp},
      {kIdx_thumb16_LDR_reg, false, 4, false, Form::reg},
      {kIdx_thumb16_LDRH_reg, false, 2, false, Form::reg},
      {kIdx_thumb16_LDRB_reg, false, 1, false, Form::reg},
      {kIdx_thumb16_LDRSH_reg, false, 2, true, Form::reg},
      {kIdx_thumb16_LDRSB_reg, false, 1, true, Form::reg},
      {kIdx_thumb16_STR_imm, true, 4, false, Form::imm},
      {kIdx_thumb16_STRH_imm, true, 2, false, Form::imm},
      {kIdx_thumb16_STRB_imm, true, 1, false, Form::imm},
      {kIdx_thumb16_STR_sp, true, 4, false, Form::sp},
      {kIdx_thumb16_STR_reg, true, 4, false, Form::reg},
      {kIdx_thumb16_STRH_reg, true, 2, false, Form::reg},
      {kIdx_thumb16_STRB_reg, true, 1, false, Form::reg},
  };
  const Row* row = std::find_if(std::begin(kRows), std::end(kRows), [&](const Row& r) {
    return r.run_case == d.run_case && r.store == store;
  });
  if (row == std::end(kRows)) return false;
  const std::uint16_t op = d.op;
  x = {row->size, row->sign, row->form == Form::sp, op & 7u};
  switch (row->form) {
    case Form::imm:
      guest_to(eax, (op >> 3) & 7);
      if (const unsigned imm = ((op >> 6) & 31) * x.size) g_.add(eax, imm);
      break;
    case Form::sp:
      x.t = (op >> 8) & 7;
      g_.mov(eax, reg(13));
      if (const unsigned imm = (op & 0xFFu) * 4) g_.add(eax, imm);
      break;
    case Form::reg:
      guest_to(eax, (op >> 3) & 7);
      guest_to(eax, (op >> 6) & 7, true);
      break;
  }
  return true;
}

// Inline SRAM and flash load for the single loads; `slow` takes the rest.
bool BlockTranslator::emit_load(const DecodedOp& d, Xbyak::Label& slow) {
  Transfer x;
  if (!emit_address(d, false, x)) return false;
  const unsigned size = x.size, t = x.t;
  const bool sign = x.sign, sp = x.sp;
  // The destination's slot taken before any jump to `slow` (which stores what the cache holds).
  const int dest = cached(t) ? static_cast<int>(cache_->get(g_, t)) : -1;
  if (size > 1 && !sp) {
    g_.test(al, size - 1);
    g_.jnz(slow, Xbyak::CodeGenerator::T_NEAR);
  }
  const auto load_from = [this, size, sign, t, dest](const Xbyak::Reg64& base) {
    if (size == 4)
      g_.mov(edx, g_.dword[base + rcx]);
    else if (size == 2 && sign)
      g_.movsx(edx, g_.word[base + rcx]);
    else if (size == 2)
      g_.movzx(edx, g_.word[base + rcx]);
    else if (sign)
      g_.movsx(edx, g_.byte[base + rcx]);
    else
      g_.movzx(edx, g_.byte[base + rcx]);
    if (dest >= 0)
      g_.mov(cache_->reg32(static_cast<unsigned>(dest)), edx);
    else
      g_.mov(reg(t), edx);
  };
  g_.lea(ecx, g_.ptr[rax - static_cast<int>(Bus::kSramBase)]);
  g_.cmp(ecx, Bus::kSramSize);
  if (sp) {  // SP points at SRAM: anything else is the handler's
    g_.jae(slow, Xbyak::CodeGenerator::T_NEAR);
    load_from(kSram);
    return true;
  }
  Xbyak::Label& in_flash = label();
  Xbyak::Label& done = label();
  g_.jae(in_flash, Xbyak::CodeGenerator::T_NEAR);
  load_from(kSram);
  g_.L(done);
  tail_.push_back([this, &in_flash, &done, &slow, load_from] {  // out of line: not a store
    g_.L(in_flash);
    g_.lea(ecx, g_.ptr[rax - static_cast<int>(Bus::kFlashBase)]);
    g_.cmp(ecx, Bus::kFlashSize);
    g_.jae(slow, Xbyak::CodeGenerator::T_NEAR);
    load_from(kFlash);
    g_.jmp(done, Xbyak::CodeGenerator::T_NEAR);
  });
  return true;
}

// Inline SRAM store for the single stores (counted for the idle detector).
bool BlockTranslator::emit_store(const DecodedOp& d, Xbyak::Label& slow) {
  Transfer x;
  if (!emit_address(d, true, x)) return false;
  const unsigned size = x.size, t = x.t;
  const bool sp = x.sp;
  if (cached(t)) cache_->get(g_, t);  // before any jump to `slow`, as in emit_load
  if (size > 1 && !sp) {
    g_.test(al, size - 1);
    g_.jnz(slow, Xbyak::CodeGenerator::T_NEAR);
  }
  g_.lea(ecx, g_.ptr[rax - static_cast<int>(Bus::kSramBase)]);
  g_.cmp(ecx, Bus::kSramSize);
  g_.jae(slow, Xbyak::CodeGenerator::T_NEAR);
  guest_to(edx, t);
  if (size == 4)
    g_.mov(g_.dword[kSram + rcx], edx);
  else if (size == 2)
    g_.mov(g_.word[kSram + rcx], dx);
  else
    g_.mov(g_.byte[kSram + rcx], dl);
  g_.add(g_.qword[rbx + static_cast<int>(l_.stores)], 1);
  return true;
}

// Inline SRAM transfers of PUSH, POP (without PC), STM and LDM: the cycles, or 0 for none.
unsigned BlockTranslator::emit_list(const DecodedOp& d, Xbyak::Label& slow) {
  const std::uint16_t op = d.op;
  const std::uint8_t k = d.run_case;
  std::uint32_t list = op & 0xFFu;
  unsigned base = 13;
  if (k == kIdx_thumb16_PUSH) {
    if (op & 0x100) list |= 1u << 14;
  } else if (k == kIdx_thumb16_STM || k == kIdx_thumb16_LDM) {
    base = (op >> 8) & 7;
  } else if (k != kIdx_thumb16_POP || (op & 0x100)) {
    return 0;
  }
  if (list == 0) return 0;  // undefined: the handler's
  const bool store = k == kIdx_thumb16_PUSH || k == kIdx_thumb16_STM;
  const unsigned n = static_cast<unsigned>(std::popcount(list));
  g_.mov(eax, reg(base));
  if (k == kIdx_thumb16_PUSH) g_.sub(eax, 4 * n);
  g_.test(al, 3);
  g_.jnz(slow, Xbyak::CodeGenerator::T_NEAR);
  g_.lea(ecx, g_.ptr[rax - static_cast<int>(Bus::kSramBase)]);
  g_.cmp(ecx, Bus::kSramSize - 4 * n);
  g_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
  int at = 0;
  for (std::uint32_t l = list; l; l &= l - 1, at += 4) {
    const auto r = static_cast<unsigned>(std::countr_zero(l));
    if (store) {
      g_.mov(edx, reg(r));
      g_.mov(g_.dword[kSram + rcx + at], edx);
    } else {
      g_.mov(edx, g_.dword[kSram + rcx + at]);
      g_.mov(reg(r), edx);
    }
  }
  if (store) g_.add(g_.qword[rbx + static_cast<int>(l_.stores)], 1);
  if (k == kIdx_thumb16_PUSH) {
    g_.mov(reg(13), eax);
  } else if (k != kIdx_thumb16_LDM || !(list >> base & 1)) {
    g_.add(eax, 4 * n);
    g_.mov(reg(base), eax);
  }
  return 1 + n;
}

// BX, BLX and POP with PC to a plain Thumb address (bit 0 set, not an EXC_RETURN-like value)
// inline, going on at the target's block; anything else through the handler (emit_full).
bool BlockTranslator::emit_branch_write(const DecodedOp& d) {
  const std::uint16_t op = d.op;
  const std::uint8_t k = d.run_case;
  Xbyak::Label slow, done;
  unsigned cost = 3;
  if (k == kIdx_thumb16_BX || k == kIdx_thumb16_BLX_reg) {
    const unsigned m = (op >> 3) & 15;
    if (m == 15) return false;
    g_.mov(edx, reg(m));
  } else if (k == kIdx_thumb16_POP && (op & 0x100)) {
    const unsigned n = static_cast<unsigned>(std::popcount(op & 0xFFu)) + 1;
    cost = 3 + n;  // 4 + the registers other than PC
    g_.mov(eax, reg(13));
    g_.test(al, 3);
    g_.jnz(slow, Xbyak::CodeGenerator::T_NEAR);
    g_.lea(ecx, g_.ptr[rax - static_cast<int>(Bus::kSramBase)]);
    g_.cmp(ecx, Bus::kSramSize - 4 * n);
    g_.ja(slow, Xbyak::CodeGenerator::T_NEAR);
    g_.mov(edx, g_.dword[kSram + rcx + static_cast<int>(4 * (n - 1))]);
  } else {
    return false;
  }
  g_.cmp(edx, 0xF000'0000u);
  g_.jae(slow, Xbyak::CodeGenerator::T_NEAR);
  g_.test(dl, 1);
  g_.jz(slow, Xbyak::CodeGenerator::T_NEAR);
  if (k == kIdx_thumb16_POP) {
    int at = 0;
    for (std::uint32_t l = op & 0xFFu; l; l &= l - 1, at += 4) {
      g_.mov(esi, g_.dword[kSram + rcx + at]);
      g_.mov(reg(static_cast<unsigned>(std::countr_zero(l))), esi);
    }
    g_.add(eax, at + 4);
    g_.mov(reg(13), eax);
  } else if (k == kIdx_thumb16_BLX_reg) {
    g_.mov(reg(14), d.next | 1);
  }
  g_.and_(edx, ~1u);
  g_.mov(g_.dword[rbx + kPc], edx);
  g_.add(kCycles, static_cast<int>(cost));
  g_.add(kExecuted, d.position);
  if (p_) {
    profile_cost(d, cost);
    profile_leave(p_->exit, d.next - 2);
  }
  goto_pc();
  g_.L(slow);
  emit_full(d);
  return true;
}

// A mem instruction (as SIM_MEM). Inline for SRAM and flash, its cycles pending; it looks at
// the limit only when no look before it in the block covers it (translate()). Otherwise, and
// on the slow path, the handler with pc and cycles published, then the look.
void BlockTranslator::emit_mem(const DecodedOp& d) {
  Xbyak::Label& slow = label();
  const unsigned before = pending_;
  unsigned cost = 2;
  if (cache_) cache_->next_instruction();
  if (emit_load(d, slow) || emit_store(d, slow) || (cost = emit_list(d, slow))) {
    Xbyak::Label& resume = label();
    pending_ += cost;
    if (p_) {  // the profiler counts the usual cycles
      if (const unsigned base = mem_base_cycles(d.run_case, d.op); cost != base)
        profile_cost(d, static_cast<int>(cost) - static_cast<int>(base));
      profile_stack(d);
    }
    const bool look = !covered_;
    if (look) {
      flush();
      check_limit(cover_, leave(d, true));
      covered_ = true;
    }
    g_.L(resume);
    const DecodedOp* op = &d;
    const unsigned cover = cover_;
    // The handler sees Registers: the cache's registers stored before it, loaded after it.
    const jit::RegCache::Held held = cache_ ? cache_->held() : jit::RegCache::Held{};
    tail_.push_back([this, &slow, &resume, op, before, cost, cover, look, held] {
      g_.L(slow);
      if (cache_) cache_->store(g_, held);
      if (before) g_.add(kCycles, static_cast<int>(before));
      publish(*op);
      run_handler(*op);
      g_.add(kCycles, rax);
      Xbyak::Label& out = leave(*op, false);
      g_.cmp(eax, cost);  // 0: a fault
      g_.jne(out, Xbyak::CodeGenerator::T_NEAR);
      check_limit(cover, out);  // a device access or a fault moved the limit
      if (!look) g_.sub(kCycles, static_cast<int>(before + cost));  // pending on the main path
      if (cache_) cache_->load(g_, held);
      g_.jmp(resume, Xbyak::CodeGenerator::T_NEAR);
    });
    return;
  }
  g_.L(slow);  // unused
  flush();
  publish(d);
  run_handler(d);
  g_.add(kCycles, rax);
  check_limit(cover_, leave(d, false));
  covered_ = true;
}

// ADD, CMP or MOV with high registers and no PC operand: emit_data's, with no look of its own.
bool high_register_data(const DecodedOp& d) {
  const std::uint8_t k = d.run_case;
  if (k != kIdx_thumb16_ADD_reg_t2 && k != kIdx_thumb16_CMP_reg_t2 && k != kIdx_thumb16_MOV_reg)
    return false;
  const unsigned dn = ((d.op >> 4) & 8) | (d.op & 7), m = (d.op >> 3) & 15;
  return dn != 15 && m != 15;
}

// A single load or store, which emit_mem runs inline with the register cache.
bool single_access(const DecodedOp& d) {
  switch (d.run_case) {
    case kIdx_thumb16_LDR_imm:
    case kIdx_thumb16_LDRB_imm:
    case kIdx_thumb16_LDRH_imm:
    case kIdx_thumb16_LDR_sp:
    case kIdx_thumb16_LDR_reg:
    case kIdx_thumb16_LDRH_reg:
    case kIdx_thumb16_LDRB_reg:
    case kIdx_thumb16_LDRSH_reg:
    case kIdx_thumb16_LDRSB_reg:
    case kIdx_thumb16_STR_imm:
    case kIdx_thumb16_STRB_imm:
    case kIdx_thumb16_STRH_imm:
    case kIdx_thumb16_STR_sp:
    case kIdx_thumb16_STR_reg:
    case kIdx_thumb16_STRH_reg:
    case kIdx_thumb16_STRB_reg:
      return true;
    default:
      return false;
  }
}

// The cycles of an instruction that emit_mem runs inline (a fixed cost, no look of its own
// needed on the fast path), or 0.
unsigned inline_mem_cycles(const DecodedOp& d) {
  const std::uint16_t op = d.op;
  switch (d.run_case) {
    case kIdx_thumb16_LDR_imm:
    case kIdx_thumb16_LDRB_imm:
    case kIdx_thumb16_LDRH_imm:
    case kIdx_thumb16_LDR_sp:
    case kIdx_thumb16_LDR_reg:
    case kIdx_thumb16_LDRH_reg:
    case kIdx_thumb16_LDRB_reg:
    case kIdx_thumb16_LDRSH_reg:
    case kIdx_thumb16_LDRSB_reg:
    case kIdx_thumb16_STR_imm:
    case kIdx_thumb16_STRB_imm:
    case kIdx_thumb16_STRH_imm:
    case kIdx_thumb16_STR_sp:
    case kIdx_thumb16_STR_reg:
    case kIdx_thumb16_STRH_reg:
    case kIdx_thumb16_STRB_reg:
      return 2;
    case kIdx_thumb16_PUSH:
      return (op & 0x1FF) ? 1 + static_cast<unsigned>(std::popcount(op & 0x1FFu)) : 0;
    case kIdx_thumb16_POP:
      return (op & 0x100) || !(op & 0xFF) ? 0
                                          : 1 + static_cast<unsigned>(std::popcount(op & 0xFFu));
    case kIdx_thumb16_STM:
    case kIdx_thumb16_LDM:
      return (op & 0xFF) ? 1 + static_cast<unsigned>(std::popcount(op & 0xFFu)) : 0;
    default:
      return 0;
  }
}

void BlockTranslator::translate(const DecodedOp* head) {
  const DecodedOp* const first = head + 1;
  unsigned n = 0;
  while (first[n].run_case != kCaseEnd) ++n;
  first_ = first;
  if (p_) profile_enter(first->next - 2);  // the run starts here

  // Flags that later code may read, after each instruction: every exit, chain and handler
  // call reads them all.
  std::array<std::uint8_t, DecodedFlash::kMaxBlock + 1> live{};
  std::uint8_t l = jit::kAllFlags;
  for (unsigned i = n; i-- > 0;) {
    const DecodedOp& d = first[i];
    live[i] = l;
    if (d.run_case == kCaseLdrConst) continue;
    if (kCaseKind[d.run_case] == CaseKind::fast)
      l = static_cast<std::uint8_t>((l & ~jit::flags_written(d)) | jit::flags_read(d));
    else
      l = jit::kAllFlags;
  }

  // Looks at the limit. The interpreter looks after every mem and full instruction, at the
  // cycles up to the next look; here a look covers everything up to the next instruction that
  // must look itself (a handler's, a branch, the end), so the inline accesses in between need
  // none. Where the wider look fails and the interpreter's would not, the code leaves at that
  // boundary and the run loop goes on from there: every instruction still starts before the
  // limit, and the run ends at the same boundary.
  std::array<unsigned, DecodedFlash::kMaxBlock + 1> cover{};
  unsigned acc = 0;
  for (unsigned i = n; i-- > 0;) {
    const DecodedOp& d = first[i];
    cover[i] = acc;
    const CaseKind kind = kCaseKind[d.run_case];
    if (d.run_case == kCaseLdrConst)
      acc += 2;
    else if (kind == CaseKind::fast || kind == CaseKind::bcond)
      acc += 1;
    else if (const unsigned c = kind == CaseKind::mem ? inline_mem_cycles(d) : 0)
      acc += c;
    else if (high_register_data(d))
      acc += 1;
    else
      acc = 0;
  }

  // What the host flags hold: a flag-setting addition or subtraction's flags reach a B (cond)
  // after it across literal loads and untaken B (cond)s, which leave the host flags alone.
  jit::HostFlags host = jit::HostFlags::none;
  // r0-r7 in host registers through each run of register-only instructions, single loads and
  // stores (their paths out store them, the handler's path reloads them after it), stored back
  // before anything else; not in the profiled translation, whose hooks read Registers.
  jit::RegCache reg_cache;
  jit::RegCache* const cache = p_ ? nullptr : &reg_cache;
  cache_ = cache;
  for (unsigned i = 0;; ++i) {
    const DecodedOp& d = first[i];
    const std::uint8_t k = d.run_case;
    cover_ = cover[i];
    if (p_) {  // every look where the profiled loop's is, so its runs end where that loop's do
      cover_ = d.fast_cycles;
      covered_ = false;
    }
    const jit::HostFlags host_before = host;
    host = jit::HostFlags::none;
    const CaseKind kind = kCaseKind[k];
    if (cache && ((kind != CaseKind::fast && kind != CaseKind::bcond && !single_access(d)) ||
                  k == kCaseLdrConst))
      cache->write_back(g_);  // the host flags stay
    if (k == kCaseEnd) {      // on at the next halfword, as the run loop's next block
      flush();
      if (d.position > 1) g_.add(kExecuted, d.position - 1);
      if (p_) profile_leave_at((&d)[-1].next - 2, d.position - 1u, 0, false);
      chain(d.next);
      break;
    }
    if (k == kCaseLdrConst) {
      g_.mov(reg((d.op >> 8) & 7), d.literal);
      pending_ += 2;
      host = host_before;  // the profiler counts its cycles (mem_base_cycles())
    } else if (kind == CaseKind::fast) {
      if (const unsigned c = jit::emit_data(g_, d, live[i], &host, cache)) {
        pending_ += c;
      } else {
        if (cache) cache->write_back(g_);
        call_handler(d);
        ++pending_;
      }
      if (p_ && profile_stack(d)) host = jit::HostFlags::none;
    } else if (kind == CaseKind::bcond) {
      Xbyak::Label& yes = label();
      if (jit::emit_condition(g_, k - kCaseBCond0, yes, host_before)) host = host_before;
      const unsigned before = pending_;
      ++pending_;
      const DecodedOp* op = &d;
      // Taken, it leaves the run: the registers the cache holds go back to Registers there.
      const jit::RegCache::Held held = cache ? cache->held() : jit::RegCache::Held{};
      tail_.push_back([this, &yes, op, before, cache, held] {
        g_.L(yes);
        if (cache) cache->store(g_, held);
        g_.add(kCycles, static_cast<int>(before + 3));
        g_.add(kExecuted, op->position);
        if (p_) profile_leave_at(op->next - 2, op->position, 0, true);
        taken(*op, op->op & 0x80);
      });
    } else if (k == kCaseBL) {
      g_.mov(reg(14), (d.next + 2) | 1);
      flush(4);
      g_.add(kExecuted, d.position);
      if (p_) profile_leave(p_->bl, d.next - 2);
      chain(branch_target(d));
      break;
    } else if (k == kIdx_thumb16_B) {
      Xbyak::Label spin;
      if (d.op == thumb::kBranchToSelf) {  // in handler mode: the handler stops the core
        flush();
        g_.cmp(g_.dword[rbx + kIpsr], 0);
        g_.jne(spin, Xbyak::CodeGenerator::T_NEAR);
      }
      flush(3);
      g_.add(kExecuted, d.position);
      if (p_) profile_leave_at(d.next - 2, d.position, 0, false);
      taken(d, d.op & 0x400);
      if (d.op != thumb::kBranchToSelf) break;
      g_.L(spin);
      emit_full(d);
    } else if (kind == CaseKind::mem) {
      emit_mem(d);
    } else if (const unsigned c =
                   high_register_data(d) ? jit::emit_data(g_, d, jit::kAllFlags) : 0) {
      pending_ += c;  // as an inline access: a look only where none covers it
      if (p_) {
        profile_cost(d, c);
        profile_stack(d);
      }
      if (!covered_) {
        flush();
        check_limit(cover_, leave(d, true));
        covered_ = true;
      }
    } else {
      flush();
      covered_ = true;  // each of these looks itself
      if (!emit_branch_write(d)) emit_full(d);
    }
  }
  for (std::size_t i = 0; i < tail_.size(); ++i) tail_[i]();  // may add more
}

}  // namespace

Jit::Jit(const Layout& layout)
    : layout_(layout),
      gen_(std::make_unique<Gen>()),
      code_(Bus::kFlashSize / 2, nullptr),
      runs_(Bus::kFlashSize / 2, 0),
      targets_(Bus::kFlashSize / 2),
      links_(Bus::kFlashSize / 2) {
  start_over();
}

Jit::~Jit() = default;

void Jit::clear() {
  if (gen_->getSize() > 0) start_over();
}

void Jit::start_over() {
  Gen& g = *gen_;
  g.reset();
  std::fill(code_.begin(), code_.end(), nullptr);
  std::fill(runs_.begin(), runs_.end(), std::uint8_t{0});
  for (std::vector<std::uint8_t*>& l : links_) l.clear();
  // Leaving: the counters back to the JitRun, callee-saved registers restored.
  exit_ = g.getCurr();
  g.xor_(eax, eax);
  exit_rax_ = g.getCurr();
  if (layout_.profiler) {  // the profiler's instruction count (call_hook())
    g.mov(rcx, g.qword[rbp + kRunStepsBase]);
    g.add(rcx, kExecuted);
    g.mov(rdx, reinterpret_cast<std::uintptr_t>(layout_.profiler));
    g.mov(g.qword[rdx + static_cast<int>(layout_.profiler->fields().steps)], rcx);
  }
  g.mov(g.qword[rbp + kRunCycles], kCycles);
  g.mov(g.qword[rbp + kRunExecuted], kExecuted);
  g.add(rsp, 8);
  g.pop(r15);
  g.pop(r14);
  g.pop(r13);
  g.pop(r12);
  g.pop(rbp);
  g.pop(rbx);
  g.ret();
  // Entering (JitRun* in rdi, code in rsi): rsp 16-aligned below the saved registers.
  g.align(16);
  enter_ = reinterpret_cast<Enter>(const_cast<std::uint8_t*>(g.getCurr()));
  g.push(rbx);
  g.push(rbp);
  g.push(r12);
  g.push(r13);
  g.push(r14);
  g.push(r15);
  g.sub(rsp, 8);
  g.mov(rbp, rdi);
  g.mov(rbx, reinterpret_cast<std::uintptr_t>(layout_.regs));
  g.mov(kCycles, g.qword[rdi + kRunCycles]);
  g.mov(kExecuted, g.qword[rdi + kRunExecuted]);
  if (layout_.profiler) {
    g.mov(rcx, reinterpret_cast<std::uintptr_t>(layout_.profiler));
    g.mov(rcx, g.qword[rcx + static_cast<int>(layout_.profiler->fields().steps)]);
    g.sub(rcx, kExecuted);
    g.mov(g.qword[rdi + kRunStepsBase], rcx);
  }
  g.mov(kSram, reinterpret_cast<std::uintptr_t>(layout_.sram));
  g.mov(kFlash, reinterpret_cast<std::uintptr_t>(layout_.flash));
  g.jmp(rsi);
  std::fill(targets_.begin(), targets_.end(), Target{exit_, 0});
}

const void* Jit::translate(const DecodedOp* head, DecodedFlash& decoded,
                           std::span<const std::uint8_t> flash, const BreakpointSet& breakpoints) {
  Gen& g = *gen_;
  if (g.getSize() + kBlockRoom > kCodeSize) start_over();  // full: drop everything
  const std::size_t slot = (head->next - kFlashBase) >> 1;
  try {
    g.align(16);
    const void* start = g.getCurr();
    code_[slot] = start;  // a block that branches to itself jumps straight back
    static_assert(sizeof(Target) == 16 && offsetof(Target, fast_cycles) == 8);  // goto_pc()
    BlockTranslator(g, layout_, exit_, exit_rax_, targets_.data(), code_, links_, decoded, flash,
                    breakpoints)
        .translate(head);
    for (std::uint8_t* site : links_[slot]) {  // jumps that went through the table: now straight
      const auto rel =
          static_cast<std::int32_t>(static_cast<const std::uint8_t*>(start) - (site + 4));
      std::memcpy(site, &rel, 4);
    }
    links_[slot].clear();
    targets_[slot] = {start, head->fast_cycles};
    ++translations_;
    return start;
  } catch (const Xbyak::Error&) {  // not expected (the room above): run interpreted
    start_over();
    return nullptr;
  }
}

}  // namespace sim
