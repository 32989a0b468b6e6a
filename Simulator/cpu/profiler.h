// What a profiled run counts: cycles and instructions per address, call edges, branches, each
// exception's latency and duration, sleep, idle loops and the stack's low-water marks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "cpu/registers.h"
#include "soc/bus.h"
#include "soc/time.h"

namespace sim {

// The core reports to it in its profiled run loop only: each run of a decoded block (from its
// first instruction to the last that ran), the cycles of the instructions whose cost is not
// fixed, calls, returns, stack pointer changes, taken branches, loop heads; and outside the loop
// exception entry and return, sleep and device access. Counts accumulate in flat arrays by flash
// halfword: an instruction's count is the runs that started at or before it minus those that
// ended before it, and the cycles of instructions of fixed cost (one, or two for a literal
// load) and the usual cycles of loads and stores follow from their count, so both are worked out
// only when read (costs()). Every cycle since start() lands on exactly one address: an
// instruction's own cycles, the sleep after a WFI and the stalls of a halted core on the
// instruction before them, an exception entry's cycles on the handler's first instruction.
// Iterations the idle fast-forward counts instead of running are added as the copies of the one
// that proved the loop idle (replay()), so a profile is the same with and without the fast-forward.
class Profiler {
 public:
  struct PcCost {
    std::uint64_t cycles = 0, count = 0, taken = 0;  // taken: a conditional branch's
  };
  struct EdgeCost {
    std::uint64_t count = 0, cycles = 0, instructions = 0;  // inclusive
  };
  struct ExceptionStats {
    std::uint64_t count = 0;
    std::uint64_t latency_min = ~std::uint64_t{0}, latency_max = 0, latency_sum = 0;
    std::uint64_t duration_min = ~std::uint64_t{0}, duration_max = 0, duration_sum = 0;
    std::uint64_t preempted = 0;  // cycles of the handlers that preempted this one
    std::uint32_t vector = 0;     // the handler's address
  };
  // A handler from entry to return, or a sleep, in cycles since reset.
  struct Span {
    std::uint64_t begin, end;
    unsigned exception;  // 0: a sleep
    unsigned depth;      // nesting: 1 for a handler entered from thread mode
  };

  Profiler();

  // Counting starts here: the core's cycle count, registers, time and cycle period now; flash:
  // the code (for the instructions' fixed costs when read).
  void start(std::uint64_t cycles, const Registers& regs, Time time, Time period,
             std::span<const std::uint8_t> flash);
  std::uint64_t start_cycles() const { return start_cycles_; }
  // The core's clock changes to `period` at this cycle count and time.
  void clock(std::uint64_t cycles, Time time, Time period) {
    clocks_.push_back({cycles, time, period});
  }
  // The simulated time at a cycle count since start().
  Time time_at(std::uint64_t cycles) const;

  // A decoded block (or a single instruction) starts running at addr, at cycle `now`. Journal:
  // the run may fast-forward idle loops (the additions are kept for replay()).
  template <bool Journal>
  [[gnu::always_inline]] void enter(std::uint32_t addr, std::uint64_t now) {
    add<Journal>(*last_, now - last_cycle_);
    in_run_ = true;
    if (const std::uint32_t o = addr - Bus::kFlashBase; o < Bus::kFlashSize) [[likely]] {
      add<Journal>(flash_[o >> 1].runs, 1);
    } else {
      add<Journal>(other_[addr].runs, 1);
      single_start_ = now;
    }
    if (await_first_) [[unlikely]]
      first_instruction(now);
  }
  // The run ends after the instruction at addr (position: its place in the run, from 1), the
  // cycle count `now` after it; extra: cycles of its own not counted by cost() (a branch taken).
  // Outside flash, where code runs one instruction at a time, the run's cycles are its own.
  template <bool Journal>
  [[gnu::always_inline]] void leave(std::uint32_t addr, unsigned position, std::uint64_t now,
                                    unsigned extra = 0) {
    Slot* s;
    if (const std::uint32_t o = addr - Bus::kFlashBase; o < Bus::kFlashSize) [[likely]] {
      s = &flash_[o >> 1];
      if (extra) add<Journal>(s->cycles, extra);
    } else {
      s = &other_[addr];
      add<Journal>(s->cycles, now - single_start_);
    }
    add<Journal>(s->ends, 1);
    add<Journal>(steps_, position);
    // An exception entered within it (SVC, a fault): its entry's cycles go to the handler.
    if (!await_first_) last_ = &s->cycles;
    last_cycle_ = now;
    in_run_ = false;
  }
  // Cycles of an instruction in flash whose cost varies (anything not fast; of a load or store,
  // those beyond cases::mem_base_cycles(), modulo 2^64).
  template <bool Journal>
  [[gnu::always_inline]] void cost(std::uint32_t addr, std::uint64_t cycles) {
    if (const std::uint32_t o = addr - Bus::kFlashBase; o < Bus::kFlashSize) [[likely]]
      add<Journal>(flash_[o >> 1].cycles, cycles);
  }
  // A conditional branch at addr was taken.
  template <bool Journal>
  void taken(std::uint32_t addr) {
    add<Journal>(slot(addr).taken, 1);
  }
  // After an instruction that may call (BL, BLX: `from` its address, `size` its length; lr and
  // the pc it left), return (BX, POP with PC, a write to PC: to the pc it left) or lower SP
  // (regs as after it); `now` the cycle count after it.
  void call(std::uint32_t from, unsigned size, std::uint32_t lr, std::uint32_t to,
            std::uint64_t now);
  void maybe_return(std::uint32_t to, std::uint64_t now) {
    if (to == top_ret_ && !exit_pending_) pop_calls(to, now);
  }
  void stack(const Registers& regs) {
    const std::uint32_t sp = regs.r[13];
    if (regs.spsel) {
      if (sp < psp_lowest_) psp_lowest_ = sp;
    } else if (sp < msp_lowest_) {
      msp_lowest_ = sp;
    }
  }
  // The instruction last run did not execute (it halted the core before it): addr.
  void undo(std::uint32_t addr) {
    Slot& s = slot(addr);
    --s.runs;  // as a run of it alone that ended before it
    --s.ends;
    --steps_;
  }
  // At a taken backward branch (regs.pc its target, `now` after the branch; stores: the core's
  // count of stores so far, sram its content): an iteration that came back to the same
  // registers and memory with no device access or exception in between was idle. Memory is
  // the same when the iteration stored nothing, or SRAM is as copied at the last look.
  void loop_head(const Registers& regs, std::uint64_t now, std::uint64_t stores,
                 std::span<const std::uint8_t> sram);
  // The fast-forward's look at the same loop head: `skipped` cycles added (0: none), and the
  // detector's period start after its look (IdleDetector::period_start()).
  void after_idle_look(std::uint64_t skipped, std::uint64_t period_start, std::uint64_t now);
  void device_access() { loop_valid_ = false; }
  // The inner run loop ends: the fast-forward's proof ends with it.
  void end_run() { journal_on_ = false; }

  // Exceptions. pend: the cycle it became pending; frame_sp: the stack pointer after stacking.
  void entry(unsigned exc, std::uint32_t vector, std::uint64_t now, std::uint64_t pend,
             std::uint32_t frame_sp);
  // The exception being entered gives way to a later arrival (before its first instruction).
  void late_arrival(unsigned exc, std::uint32_t vector, std::uint64_t pend);
  // The handler in progress returns, in the instruction under way; tail_chain: straight into
  // exc's handler. Both complete at the next boundary().
  void exit_started() { exit_pending_ = true; }
  void tail_chain(unsigned exc, std::uint32_t vector, std::uint64_t pend) {
    exit_pending_ = true;
    chain_ = {true, exc, vector, pend};
  }
  // An instruction boundary outside the run loop (the core's exception check).
  void boundary(std::uint64_t now) {
    if (exit_pending_) complete_exit(now);
  }
  // The core sleeps (WFI/WFE) from `from` to `to`.
  void sleep(std::uint64_t from, std::uint64_t to);

  // Cycles not yet charged go to the instruction before them (call at the end, or to read).
  void flush(std::uint64_t now);

  // For translated code that updates the counters inline (the profiled translation), which may
  // run only while inline_counters(): the fields' offsets in the Profiler, and the counters of
  // a flash address, four words: runs, ends, cycles, taken. Both stay where they are for the
  // Profiler's life.
  bool inline_counters() const { return !journal_on_ && !await_first_; }
  // Translated code starts at `now`: the cycles since the last charge go where enter() would
  // put them. Its blocks' starts then add none (each follows a leave() at the same cycle).
  void resume(std::uint64_t now) {
    add<false>(*last_, now - last_cycle_);
    last_cycle_ = now;
  }
  struct Fields {
    std::ptrdiff_t last, last_cycle, in_run, await_first, journal_on, steps;
    std::ptrdiff_t loop_valid, loop_regs, loop_cycle, loop_stores, idle_cycles;  // loop_head()
  };
  Fields fields() const;
  std::uint64_t* counters(std::uint32_t addr) { return &slot(addr).runs; }

  // Results.
  std::uint64_t total_cycles() const { return last_cycle_ - start_cycles_; }
  std::uint64_t sleep_cycles() const { return sleep_cycles_; }
  std::uint64_t idle_cycles() const { return idle_cycles_; }
  std::uint32_t msp_lowest() const { return msp_lowest_; }
  std::uint32_t psp_lowest() const { return psp_lowest_; }  // ~0: never used
  // Costs by address, ascending (only addresses that ran).
  std::vector<std::pair<std::uint32_t, PcCost>> costs() const;
  using Edges = std::map<std::pair<std::uint32_t, std::uint32_t>, EdgeCost>;  // (site, callee)
  const Edges& edges() const { return edges_; }
  // The same with the calls still under way at `now` (main, which never returns) costed to now.
  Edges edges(std::uint64_t now) const;
  const std::map<unsigned, ExceptionStats>& exceptions() const { return stats_; }
  const std::vector<Span>& spans() const { return spans_; }

 private:
  struct Frame {
    std::uint32_t ret;                        // where the call returns to
    unsigned depth;                           // exception nesting when called
    std::uint64_t cycles, steps;              // at the call
    std::uint64_t above_cycles, above_steps;  // the level's preemption counts at the call
    EdgeCost* edge;
    std::pair<std::uint32_t, std::uint32_t> key;  // the edge's
  };
  struct Active {
    unsigned exc;
    std::uint32_t vector;
    std::uint64_t entry, first, pend, preempted, entry_steps;
    std::size_t frames;  // call frames below it
  };
  struct Chain {
    bool on = false;
    unsigned exc = 0;
    std::uint32_t vector = 0;
    std::uint64_t pend = 0;
  };

  template <bool Journal = true>
  void add(std::uint64_t& to, std::uint64_t v) {
    to += v;
    if constexpr (Journal)
      if (journal_on_) journal_.push_back({&to, v});
  }
  // Per halfword: the runs that started and ended there, cycles not of fixed cost, taken
  // branches.
  struct Slot {
    std::uint64_t runs = 0, ends = 0, cycles = 0, taken = 0;
  };
  Slot& slot(std::uint32_t addr) {
    if (const std::uint32_t o = addr - Bus::kFlashBase; o < Bus::kFlashSize) [[likely]]
      return flash_[o >> 1];
    return other_[addr];
  }
  void first_instruction(std::uint64_t now);
  void pop_calls(std::uint32_t addr, std::uint64_t now);
  void set_top();
  void complete_exit(std::uint64_t now);
  void open(unsigned exc, std::uint32_t vector, std::uint64_t now, std::uint64_t pend);

  struct Clock {
    std::uint64_t cycles;
    Time time, period;
  };
  std::vector<Clock> clocks_;
  std::uint64_t start_cycles_ = 0, last_cycle_ = 0;
  std::uint64_t* last_;             // where cycles not yet charged go: the last instruction's
  bool await_first_ = false;        // an exception entered: its handler's first instruction is next
  bool in_run_ = false;             // between enter() and leave(): the run's cycles are its own
  std::uint64_t single_start_ = 0;  // the cycle an instruction outside flash started at
  std::span<const std::uint8_t> code_;
  std::vector<Slot> flash_;
  std::map<std::uint32_t, Slot> other_;
  std::uint64_t unattributed_ = 0;  // before the first instruction

  // Instructions started; per exception nesting level, the cycles and instructions of the
  // handlers that preempted it (for calls' inclusive costs).
  std::uint64_t steps_ = 0;
  unsigned depth_ = 0;
  std::vector<std::uint64_t> above_cycles_, above_steps_;
  std::vector<Frame> frames_;
  std::uint32_t top_ret_ = ~0u;
  Edges edges_;

  std::vector<Active> active_;
  std::map<unsigned, ExceptionStats> stats_;
  std::vector<Span> spans_;
  bool exit_pending_ = false;
  Chain chain_;

  std::uint64_t sleep_cycles_ = 0, idle_cycles_ = 0;
  std::uint32_t msp_lowest_ = ~0u, psp_lowest_ = ~0u;

  // Idle iterations as this profiler sees them.
  bool loop_valid_ = false;
  Registers loop_regs_{};
  std::uint64_t loop_cycle_ = 0, loop_stores_ = 0;
  bool has_copy_ = false;  // sram_copy_ holds SRAM as at the last look (same registers)
  std::vector<std::uint8_t> sram_copy_;

  // Every addition since the fast-forward's period began, to add again per skipped iteration.
  bool journal_on_ = false;
  std::uint64_t journal_start_ = 0;  // the period's first cycle
  std::uint64_t period_mark_ = ~std::uint64_t{0};
  std::vector<std::pair<std::uint64_t*, std::uint64_t>> journal_;
};

}  // namespace sim
