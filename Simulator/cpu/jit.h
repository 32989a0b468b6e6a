// Translation of decoded flash blocks to x86-64 code (built where SIM_JIT is set). The
// interpreter stays the reference: translated code runs the same instructions with the same
// looks at the cycle limit, so every run ends where the interpreter's would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cpu/breakpoints.h"
#include "cpu/decoded_flash.h"
#include "cpu/idle_detector.h"
#include "cpu/registers.h"

namespace sim {

class Cpu;
class Profiler;

// The run loop's counters, handed to translated code and back.
struct JitRun {
  std::uint64_t cycles;    // the cycle count (in and out)
  std::uint64_t executed;  // instructions executed in this run (in and out)
  // Taken backward branches do the idle look (Layout::idle_look), or, in the profiled
  // translation, leave for it.
  std::uint8_t detect;
  // The profiled translation's: the profiler's instruction count less `executed` (translated
  // code adds to both alike, so it keeps the one and works out the other where it is read).
  std::uint64_t steps_base = 0;
};

// The profiled translation's calls into the core: each reports to the Profiler exactly what
// the profiled run loop reports at the same point (cpu.cpp).
struct JitProfileHooks {
  // After what may lower SP.
  void (*stack)(Cpu&);
  // The run ends after d, a BL (the call too).
  void (*bl)(Cpu&, const DecodedOp* d, std::uint64_t now);
  // At d, a taken backward branch, where the run does no idle look.
  void (*loop_head)(Cpu&, const DecodedOp* d, std::uint64_t now);
  // The run ends after d otherwise (the limit, a pc moved): a call, a return to regs_.pc.
  void (*exit)(Cpu&, const DecodedOp* d, std::uint64_t now);
  // A handler's instruction with its cost reported (and the stack for a 32-bit one).
  unsigned (*full)(Cpu&, const DecodedOp* d);
};

class Jit {
 public:
  using Handler = unsigned (*)(Cpu&, std::uint16_t);
  // The idle look at a taken backward branch, with regs.pc its target: the cycle count and
  // instructions executed so far in, the iterations skipped out (it may set the limit to 0).
  using IdleLook = IdleDetector::Skip (*)(Cpu&, std::uint64_t cycles, std::uint64_t executed);
  // Where translated code finds the core: the Registers, and the Cpu's fields as offsets from
  // them (the handlers' Cpu, cycles_, cycle_limit_, the idle detector's store count).
  struct Layout {
    Registers* regs;
    std::ptrdiff_t cpu, cycles, cycle_limit, stores;
    std::uint8_t* sram;
    const std::uint8_t* flash;
    const Handler* handlers;  // by run case (cases::kNumCases entries)
    IdleLook idle_look;
    // Non-null: the profiled translation, for the profiled run loop. Its code reports to the
    // profiler as that loop does (the loop head at taken backward branches too) and looks at
    // the limit where it looks.
    const JitProfileHooks* profile = nullptr;
    Profiler* profiler = nullptr;  // the profiled translation's (its counters are inline)
  };

  explicit Jit(const Layout& layout);
  ~Jit();
  Jit(const Jit&) = delete;
  Jit& operator=(const Jit&) = delete;

  // A block is translated as it starts its warm-up-th run (1: at its first; Cpu sets it).
  void set_warmup(std::uint8_t runs) { warmup_ = std::max<std::uint8_t>(runs, 1); }

  // The code of the block at `head` (a header in `decoded`), translated now if its warm-up is
  // over; null while it is not, or when it cannot be translated (it then runs interpreted).
  const void* code(const DecodedOp* head, DecodedFlash& decoded,
                   std::span<const std::uint8_t> flash, const BreakpointSet& breakpoints) {
    const std::size_t slot = (head->next - kFlashBase) >> 1;
    if (const void* c = code_[slot]) return c;
    if (runs_[slot] + 1 < warmup_) {
      ++runs_[slot];
      return nullptr;
    }
    return translate(head, decoded, flash, breakpoints);
  }
  // Runs translated code from a block's start (its head look passed). It runs on through
  // chained blocks and returns with regs_.pc where the run loop goes on, or, from the profiled
  // translation when r.detect is set, with the taken backward branch that left (the run loop
  // then does the idle look); the plain translation does that look itself.
  const DecodedOp* run(const void* code, JitRun& r) { return enter_(&r, code); }
  // Drops every translation (the decoded blocks were dropped).
  void clear();

  // Blocks translated since construction (tests).
  std::uint64_t translations() const { return translations_; }

 private:
  static constexpr std::uint32_t kFlashBase = 0x0800'0000;
  using Enter = const DecodedOp* (*)(JitRun*, const void*);
  struct Gen;

  const void* translate(const DecodedOp* head, DecodedFlash& decoded,
                        std::span<const std::uint8_t> flash, const BreakpointSet& breakpoints);
  void start_over();  // empty code buffer with the entry and exit stubs

  Layout layout_;
  std::unique_ptr<Gen> gen_;
  std::vector<const void*> code_;   // flash halfword -> its block's code
  std::vector<std::uint8_t> runs_;  // flash halfword -> its block's runs before translation
  std::uint8_t warmup_ = 1;
  struct Target {
    const void* code;           // the block's, or the exit
    std::uint64_t fast_cycles;  // its header's
  };
  std::vector<Target> targets_;  // the same, for translated code that goes on at regs_.pc
  // Chains to a block not translated yet, by its halfword: the rel32 of each jump, which goes
  // through the table until the block is translated and then straight to it.
  std::vector<std::vector<std::uint8_t*>> links_;
  Enter enter_ = nullptr;
  const void* exit_ = nullptr;      // leaves with null
  const void* exit_rax_ = nullptr;  // leaves with rax
  std::uint64_t translations_ = 0;
};

}  // namespace sim
