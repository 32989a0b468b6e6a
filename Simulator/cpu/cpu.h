// The Cortex-M0 core: registers, Thumb execution with cycle counts, the exception model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cpu/breakpoints.h"
#include "cpu/decoded_flash.h"
#include "cpu/exceptions.h"
#include "cpu/idle_detector.h"
#include "cpu/profiler.h"
#include "cpu/registers.h"
#include "soc/bus.h"
#include "soc/scheduler.h"
#include "soc/state.h"
#include "soc/time.h"

namespace sim {

class Jit;
struct JitProfileHooks;

// Why the core no longer executes. Cycle counts assume zero wait states throughout.
// hardfault_loop / handler_loop: a handler branched to itself (B .), so nothing but an
// exception of higher priority could move it on, and none is due; or the chip's watch found
// it stuck (Chip: too long in HardFault/NMI, or long in a handler with no effect). exit: the
// program asked to end (a semihosting SYS_EXIT), through request_stop().
enum class Stop : std::uint8_t { none, bkpt, lockup, hardfault_loop, handler_loop, exit };
const char* to_string(Stop s);  // "bkpt", "lockup", "hardfault-loop", "handler-loop", "exit"

struct StopEvent {
  Stop reason;
  std::uint32_t pc;        // address of the BKPT or branch, or where the core locked up
  std::string message;     // e.g. "BKPT #0", "exception 3 spins on itself" or the lockup's fault
  unsigned exception = 0;  // IPSR when the core stopped
  std::string disasm;      // the instruction at pc ("b 0x080001c4"); empty for a lockup
};

// A HardFault as the core raises it (also reported for the fault that causes a lockup).
struct FaultEvent {
  std::uint32_t pc;    // address of the faulting instruction
  std::string reason;  // "unaligned word load at 0x20000001", "undefined instruction", ...
  std::string disasm;  // the instruction at pc, disassembled
  // The exception frame the fault's entry stacks: on the process stack (a task's, under an
  // RTOS) or the main one, at `frame_sp`, with the EXC_RETURN the handler gets in lr; `frame`
  // is r0-r3, r12, lr, pc (the faulting instruction) and xPSR as they are stacked. `stacked`
  // is false when nothing was stacked (a fault inside HardFault or NMI locks up instead).
  bool stacked = false;
  bool on_psp = false;
  std::uint32_t frame_sp = 0, exc_return = 0;
  std::uint32_t frame[8] = {};
};

class Cpu {
 public:
  Cpu(Bus& bus, Scheduler& sched);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Core reset: SP from address 0, PC from 4 (through the alias), exception state, SCR and
  // priorities to reset values, stop cleared. Cycle and instruction counters keep counting.
  void reset();

  // HCLK period in scheduler ticks (default 8 MHz). The listener (SysTick) runs after a change.
  void set_cycle_period(Time ticks_per_cycle);
  Time cycle_period() const { return cycle_period_; }
  void set_cycle_period_listener(std::function<void()> f) { on_period_ = std::move(f); }
  // The clock of record as the core sees it: exact also in the middle of a run (device models
  // called from an access read it through the scheduler, which the core brings up to date).
  Time time() const { return now_time(); }

  // Executes until scheduler.now() >= limit or the core stops; the caller fires the events:
  //   while (...) { cpu.run_until(std::min(end, sched.next_time())); sched.fire_due(); }
  // Time is cycles x period: the scheduler's clock is brought up to date before every device
  // access (models see the current time), before observers are called and on return.
  // Interrupts are taken at instruction boundaries. While sleeping (WFI/WFE) or stopped, time
  // jumps straight to the limit (rounded up to a whole cycle). When a device access schedules
  // an event earlier than `limit`, the run ends at that event instead.
  void run_until(Time limit);

  // BKPT stops the core (default, bare mode) or, as without a debugger, raises HardFault.
  void set_bkpt_halts(bool halts) { bkpt_halts_ = halts; }
  bool bkpt_halts() const { return bkpt_halts_; }
  // Sees every BKPT first (semihosting): true when it carried the instruction out, which then
  // completes as a 1-cycle instruction; false leaves it to the behaviour above.
  void set_bkpt_handler(std::function<bool(std::uint8_t imm)> f) { on_bkpt_ = std::move(f); }
  // Debugger and semihosting control: stop the core at this boundary for `why`, or take a
  // core halted at BKPT back to running, at pc (other stops are for good).
  void request_stop(Stop why, std::string message) { do_stop(why, std::move(message)); }
  void clear_stop() {
    if (stop_ == Stop::bkpt) {
      stop_ = Stop::none;
      attention();
    }
  }
  void set_stop_observer(std::function<void(const StopEvent&)> f) { on_stop_ = std::move(f); }
  void set_fault_observer(std::function<void(const FaultEvent&)> f) { on_fault_ = std::move(f); }

  // State.
  std::uint32_t reg(unsigned i) const { return i == 15 ? regs_.pc : regs_.r[i]; }
  void set_reg(unsigned i, std::uint32_t v);
  std::uint32_t pc() const { return regs_.pc; }
  std::uint32_t sp() const { return regs_.r[13]; }  // the active stack pointer (reg(13))
  // The banked stack pointers: thread mode runs on PSP when CONTROL.SPSEL is set, handler
  // mode always on MSP. reg(13) / set_reg(13) are the active one.
  std::uint32_t msp() const { return regs_.msp(); }
  std::uint32_t psp() const { return regs_.psp(); }
  void set_msp(std::uint32_t v) { (regs_.spsel ? regs_.sp_other : regs_.r[13]) = v & ~3u; }
  void set_psp(std::uint32_t v) { (regs_.spsel ? regs_.r[13] : regs_.sp_other) = v & ~3u; }
  // CONTROL: SPSEL (bit 1). nPRIV (bit 0) reads as 0: this core has no unprivileged mode.
  std::uint32_t control() const { return regs_.spsel ? 2u : 0u; }
  // As MSR CONTROL: SPSEL changes only in thread mode.
  void set_control(std::uint32_t v) {
    if (regs_.ipsr == 0) regs_.select_psp(v & 2);
  }
  std::uint32_t xpsr() const { return regs_.xpsr(); }
  // Every register and flag as the core keeps them (N/Z as its raw word): tests compare whole
  // states with it.
  const Registers& registers() const { return regs_; }
  void set_xpsr(std::uint32_t v);  // flags and IPSR (tests)
  std::uint32_t primask() const { return regs_.primask ? 1 : 0; }
  void set_primask(bool on) {
    regs_.primask = on;
    attention();
  }
  std::uint32_t ipsr() const { return regs_.ipsr; }
  // HCLK cycles since construction, sleep included (zero wait states).
  std::uint64_t cycles() const { return cycles_; }
  // Instructions executed; exact between run_until() calls (folded in when a run returns).
  std::uint64_t instructions() const { return instructions_; }
  Stop stop() const { return stop_; }
  const StopEvent& stop_event() const { return stop_event_; }
  bool sleeping() const { return sleeping_; }
  const FaultEvent& last_fault() const { return last_fault_; }
  std::uint64_t faults() const { return fault_count_; }
  // Times exception `exc` has been entered (every kind of entry counts). Active at two looks
  // with the count unchanged: its handler has not returned in between.
  std::uint64_t entries(unsigned exc) const { return exc < kNumExceptions ? entries_[exc] : 0; }
  // Stops the core for good at the current pc, between runs (the chip's stuck-handler watch);
  // reported to the stop observer as a stop from the run loop is.
  void halt(Stop why, std::string message);

  // Exceptions, as the NVIC, SCB and SysTick registers change and show them.
  const ExceptionState& exceptions() const { return exceptions_; }
  void set_pending(unsigned exc);    // one exception (ICSR, SysTick); SEVONPEND on a new pend
  void clear_pending(unsigned exc);  // ICSR's PENDSVCLR / PENDSTCLR
  bool is_pending(unsigned exc) const { return exceptions_.is_pending(exc); }
  bool is_active(unsigned exc) const { return exceptions_.is_active(exc); }
  int priority(unsigned exc) const { return exceptions_.priority(exc); }
  void set_priority(unsigned exc, std::uint8_t prio);  // programmable ones; bits 7:6 kept
  void enable_irqs(std::uint32_t mask);                // ISER
  void disable_irqs(std::uint32_t mask);               // ICER
  void pend_irqs(std::uint32_t mask);                  // ISPR
  void unpend_irqs(std::uint32_t mask);                // ICPR: a line still high pends again
  // An interrupt request line (level-sensitive; the rising edge latches pending).
  void set_irq_line(unsigned irq, bool level);
  // SCR: SLEEPONEXIT (1), SLEEPDEEP (2), SEVONPEND (4) as bits 1, 2, 4.
  std::uint32_t scr() const { return scr_; }
  void set_scr(std::uint32_t v) { scr_ = v & 0x16; }

  // Idle fast-forward (on by default): when a loop provably repeats without effect, whole
  // iterations up to the run's limit are added at once (their exact cycles and instructions),
  // so every event and interrupt still falls on the same instruction boundary and cycle.
  void set_idle_skip(bool on) { idle_.set_enabled(on); }
  bool idle_skip() const { return idle_.enabled(); }
  // Cycles (and instructions) accounted by the fast-forward instead of being executed.
  std::uint64_t skipped_cycles() const { return idle_.skipped_cycles(); }
  std::uint64_t skipped_instructions() const { return idle_.skipped_instructions(); }

  // Profiling: while set, runs go through the profiled run loop, which reports every
  // instruction, call, exception and sleep to it (see cpu/profiler.h); null: the plain loop,
  // which knows nothing of it. The core does not own it. Set between runs.
  void set_profiler(Profiler* p);
  Profiler* profiler() const { return profile_; }

  // Block translation to host code (where built: jit_built()), on by default unless the
  // environment has BOARDSIM_JIT=0. Runs are the same either way, to the cycle; off, the
  // interpreter runs everything. Set between runs.
  static bool jit_built();
  void set_jit(bool on);
  bool jit() const { return jit_ != nullptr; }
  // Runs a block makes interpreted before it is translated (at least 1: translated as it first
  // runs). Code that runs only a few times (start-up, set-up, a rare path) costs less
  // interpreted than translated, and a short run translates little. The default is
  // kJitWarmup, or 1 where the environment has BOARDSIM_JIT=eager (for tests of translated
  // code). Set between runs; it applies to translations made after.
  static constexpr unsigned kJitWarmup = 16;
  void set_jit_warmup(unsigned runs);
  // Blocks translated so far (0 without translation).
  std::uint64_t jit_translations() const;

  // Debugger breakpoints. While armed, a run ends early at a boundary where pc is one of them,
  // before that instruction executes (the core is not stopped; at_breakpoint() says so until
  // the next run). Every breakpoint address is kept out of the decoded blocks, so the check
  // costs only the instruction there; idle loops still fast-forward, since the iteration that
  // proves a loop idle runs for real and would have met a breakpoint in it.
  void set_breakpoints(std::vector<std::uint32_t> addrs) {
    if (breakpoints_.assign(std::move(addrs))) decoded_.mark_stale();
  }
  // One breakpoint more or less; false when it was already set / not set.
  bool insert_breakpoint(std::uint32_t addr);
  bool remove_breakpoint(std::uint32_t addr);
  const std::vector<std::uint32_t>& breakpoints() const { return breakpoints_.addresses(); }
  bool is_breakpoint(std::uint32_t addr) const { return breakpoints_.contains(addr); }
  void arm_breakpoints(bool on) { breakpoints_armed_ = on; }
  bool at_breakpoint() const { return at_breakpoint_; }

  // The core's state as data, one section "cpu": registers, exception state and the entry in
  // progress, counters, stop and fault records, the idle detector's schedule. load(), between
  // runs, leaves a core that runs on exactly as the saved one would have: its blocks are decoded
  // again from this chip's flash, and the period listener is not called (SysTick's state comes
  // with the chip's). Configuration stays as it is: bkpt_halts, idle skipping, the observers
  // and handlers, the breakpoints. A damaged state throws StateError naming the section, and
  // leaves the core unchanged.
  void save(StateWriter& w) const;
  void load(StateReader& r);

  // Disassembly of the instruction at addr (empty when not fetchable).
  std::string disassemble_at(std::uint32_t addr);

  // Instruction handlers (cpu.cpp, from the exec_*.h headers): Exec gathers them by kind.
  struct ExecBase;
  struct DataOps;
  struct MemoryOps;
  struct ControlOps;
  struct Exec;
  struct JitProfile;  // the profiled translation's hooks (cpu.cpp)

 private:
  friend struct Exec;

  // Execution helpers used by the handlers.
  // Raises HardFault (or locks up); returns 0: the entry's cycles run at the next boundary.
  unsigned fault(std::string reason);        // from a handler: faults at regs_.pc - 2
  unsigned raise_fault(std::string reason);  // faults at insn_addr_
  unsigned undefined(std::uint16_t op);
  // Exception entry, return, tail-chaining and late arrival (exceptions.cpp; timing in
  // exceptions.h). An entry leaves its cycles in entry_cycles_left_ for the next boundary.
  void take_exception(unsigned exc);
  bool read_vector(unsigned exc, std::uint32_t& vector);  // false: locked up
  void activate(unsigned exc, std::uint32_t vector);
  bool late_arrival();   // false: locked up
  bool advance_entry();  // true once the handler's first instruction is due
  unsigned exception_return(std::uint32_t exc_return);
  bool check_exceptions();  // takes the best pending exception if it preempts
  int execution_priority() const {
    const int p = exceptions_.active_priority();
    return regs_.primask ? std::min(p, 0) : p;
  }
  void branch_write(std::uint32_t target);  // PC write of BX/BLX/POP, handles EXC_RETURN
  void do_stop(Stop why, std::string message, std::string disasm = {});
  unsigned spin_stop();  // B . in handler mode
  // Something changed that the run loop must look at before the next instruction.
  void attention() {
    recheck_exceptions_ = true;
    cycle_limit_ = 0;
  }
  Time now_time() const {
    return running_ ? base_time_ + (cycles_ - base_cycles_) * cycle_period_ : sched_.now();
  }
  static void on_device_access(void* self);

  template <unsigned K, bool Profile, class R>
  R watch_sp(R cycles);
  template <bool Detect, bool Profile>
  void run_inner();
  // Translated code's idle look at a taken backward branch (regs_.pc its target), as the
  // inner loop's: the iterations skipped.
  static IdleDetector::Skip idle_look(Cpu& cpu, std::uint64_t cycles, std::uint64_t executed);
  // Profiling: newly pending exceptions (since `before`) get their pending cycle.
  void note_pending(std::uint64_t before) {
    if (profile_) [[unlikely]]
      record_pending(before);
  }
  void record_pending(std::uint64_t before);
  void lockup(std::string message);

  Bus& bus_;
  Scheduler& sched_;
  Time cycle_period_ = period_of(8'000'000);

  Registers regs_;
  std::uint32_t insn_addr_ = 0;  // address of the instruction being executed (faults, lockup)
  bool sleeping_ = false;
  bool sleep_is_wfe_ = false;
  bool bkpt_halts_ = true;
  Stop stop_ = Stop::none;
  StopEvent stop_event_{Stop::none, 0, {}, 0, {}};
  FaultEvent last_fault_{};
  std::uint64_t fault_count_ = 0;
  std::uint64_t entries_[kNumExceptions]{};

  std::uint64_t cycles_ = 0;
  std::uint64_t instructions_ = 0;
  // The run in progress (run_until).
  Time time_limit_ = 0;
  std::uint64_t cycle_limit_ = 0;  // the inner loop runs while cycles_ < cycle_limit_
  Time base_time_ = 0;             // while running: time at base_cycles_
  std::uint64_t base_cycles_ = 0;
  bool running_ = false;
  bool device_touched_ = false;

  IdleDetector idle_;
  DecodedFlash decoded_;
  std::unique_ptr<Jit> jit_;           // null: interpreted
  std::unique_ptr<Jit> jit_profiled_;  // the profiled loops' (with jit_ and a profiler)
  std::unique_ptr<Jit> make_jit(const JitProfileHooks* profile, Profiler* profiler);
  static const JitProfileHooks& jit_profile_hooks();
  unsigned jit_warmup_ = kJitWarmup;
  BreakpointSet breakpoints_;
  bool breakpoints_armed_ = false;
  bool at_breakpoint_ = false;

  ExceptionState exceptions_;
  bool recheck_exceptions_ = false;  // something changed: re-evaluate at the next boundary
  // Cycles left of the exception entry in progress (0: none). The state already shows the
  // handler; these cycles run at the next boundary, split at due events (late arrival).
  std::uint32_t entry_cycles_left_ = 0;
  std::uint32_t scr_ = 0;

  Profiler* profile_ = nullptr;
  std::uint64_t pend_cycles_[kNumExceptions]{};  // profiling: when each became pending

  std::function<void()> on_period_;
  std::function<void(const StopEvent&)> on_stop_;
  std::function<void(const FaultEvent&)> on_fault_;
  std::function<bool(std::uint8_t)> on_bkpt_;
};

}  // namespace sim
