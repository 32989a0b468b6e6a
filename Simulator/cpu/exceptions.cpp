// The exception model: pending and enabling, entry, return, faults, lockup and stops.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "cpu/cpu.h"
#include "cpu/disasm.h"
#include "soc/text.h"

namespace sim {

namespace {
constexpr std::uint32_t kScrSevOnPend = 0x10;
constexpr std::uint32_t kScrSleepOnExit = 0x02;
}  // namespace

const char* to_string(Stop s) {
  switch (s) {
    case Stop::none:
      return "none";
    case Stop::bkpt:
      return "bkpt";
    case Stop::lockup:
      return "lockup";
    case Stop::hardfault_loop:
      return "hardfault-loop";
    case Stop::handler_loop:
      return "handler-loop";
    case Stop::exit:
      return "exit";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Pending, enabling, priorities (the NVIC, SCB and SysTick registers go through these).

void Cpu::set_pending(unsigned exc) {
  if (exc < 1 || exc >= kNumExceptions) return;
  if (!(exceptions_.pending >> exc & 1) && (scr_ & kScrSevOnPend)) regs_.event = true;
  const std::uint64_t before = exceptions_.pending;
  exceptions_.pending |= std::uint64_t{1} << exc;
  note_pending(before);
  attention();
}

void Cpu::clear_pending(unsigned exc) {
  if (exc >= kNumExceptions) return;
  exceptions_.pending &= ~(std::uint64_t{1} << exc);
  attention();
}

void Cpu::set_priority(unsigned exc, std::uint8_t prio) {
  if (exc <= kExcHardFault || exc >= kNumExceptions) return;
  exceptions_.prio[exc] = static_cast<std::uint8_t>(prio & 0xC0);
  attention();
}

void Cpu::enable_irqs(std::uint32_t mask) {
  exceptions_.enabled |= mask;
  attention();
}

void Cpu::disable_irqs(std::uint32_t mask) {
  exceptions_.enabled &= ~mask;
  attention();
}

void Cpu::pend_irqs(std::uint32_t mask) {
  if (scr_ & kScrSevOnPend) regs_.event = true;
  const std::uint64_t before = exceptions_.pending;
  exceptions_.pending |= std::uint64_t{mask} << kExcIrq0;
  note_pending(before);
  attention();
}

void Cpu::unpend_irqs(std::uint32_t mask) {
  // A line still high latches pending again at once.
  exceptions_.pending &= ~(std::uint64_t{mask} << kExcIrq0);
  const std::uint64_t before = exceptions_.pending;
  exceptions_.pending |=
      (std::uint64_t{exceptions_.level & mask} << kExcIrq0) & ~exceptions_.active;
  note_pending(before);
  attention();
}

void Cpu::set_irq_line(unsigned irq, bool level) {
  if (irq >= kNumIrqs) return;
  const std::uint32_t bit = 1u << irq;
  const bool was = exceptions_.level & bit;
  if (level == was) return;
  if (level) {
    exceptions_.level |= bit;
    // The edge latches pending (cleared on entry or by ICPR); while the line stays high the
    // interrupt is pending whenever it is not active, so it pends again after its return.
    const std::uint64_t before = exceptions_.pending;
    exceptions_.pending |= std::uint64_t{1} << (kExcIrq0 + irq);
    note_pending(before);
    if (scr_ & kScrSevOnPend) regs_.event = true;
  } else {
    exceptions_.level &= ~bit;
  }
  attention();
}

// ---------------------------------------------------------------------------------------------
// Entry and return.

bool Cpu::read_vector(unsigned exc, std::uint32_t& vector) {
  if (bus_.read32(4 * exc, vector)) return true;
  lockup("exception " + std::to_string(exc) + ": vector at " + hex(4 * exc) + " unreadable");
  return false;
}

void Cpu::activate(unsigned exc, std::uint32_t vector) {
  exceptions_.pending &= ~(std::uint64_t{1} << exc);
  exceptions_.active |= std::uint64_t{1} << exc;
  regs_.ipsr = exc;
  regs_.pc = vector & ~1u;
  regs_.thumb_fault = !(vector & 1);
  regs_.event = true;
  sleeping_ = false;
  ++entries_[exc];
  attention();
}

void Cpu::take_exception(unsigned exc) {
  // Frame: r0-r3, r12, lr, return address, xPSR, on an 8-byte boundary of the active stack.
  const std::uint32_t sp = regs_.r[13];
  const bool realign = sp & 4;
  const std::uint32_t frame = (sp - 0x20) & ~7u;
  const std::uint32_t psr = xpsr() | (realign ? 1u << 9 : 0);
  const std::uint32_t words[8] = {regs_.r[0],  regs_.r[1],  regs_.r[2], regs_.r[3],
                                  regs_.r[12], regs_.r[14], regs_.pc,   psr};
  for (unsigned i = 0; i < 8; ++i) {
    if (!bus_.write32(frame + 4 * i, words[i])) {
      lockup("exception " + std::to_string(exc) + " entry: stack frame at " + hex(frame) +
             " not writable");
      return;
    }
  }
  std::uint32_t vector = 0;
  if (!read_vector(exc, vector)) return;
  regs_.r[13] = frame;
  regs_.r[14] = regs_.ipsr != 0 ? kExcReturnHandler
                : regs_.spsel   ? kExcReturnThreadPsp
                                : kExcReturnThread;
  regs_.select_psp(false);  // handler mode runs on MSP
  activate(exc, vector);
  entry_cycles_left_ = kExceptionEntryCycles;
  if (profile_) [[unlikely]] {
    const bool was_pending = pend_cycles_[exc] <= cycles_ && exc != kExcHardFault;
    profile_->entry(exc, regs_.pc, cycles_, was_pending ? pend_cycles_[exc] : cycles_, frame);
  }
}

// At the first boundary of an entry in progress: a pending exception that preempts the one
// being entered takes the entry over (see exceptions.h). False on a lockup.
bool Cpu::late_arrival() {
  unsigned exc = 0;
  const int best = exceptions_.best_pending(exc);
  if (exc == 0 || best >= execution_priority()) return true;
  std::uint32_t vector = 0;
  if (!read_vector(exc, vector)) return false;
  exceptions_.active &= ~(std::uint64_t{1} << regs_.ipsr);
  exceptions_.pending |= std::uint64_t{1} << regs_.ipsr;  // taken later, by tail-chaining
  activate(exc, vector);
  entry_cycles_left_ = std::max(entry_cycles_left_, kVectorCycles);
  if (profile_) [[unlikely]]
    profile_->late_arrival(exc, regs_.pc, pend_cycles_[exc]);
  return true;
}

// Runs the rest of the entry, or up to the next event due before its end: that event may
// bring a late arrival, so it fires first (the run loop stops at time_limit_).
bool Cpu::advance_entry() {
  if (running_) {
    const Time now = now_time(), next = sched_.next_time();
    if (next != kNever && next > now) {
      const std::uint64_t step = div_up(next - now, cycle_period_);
      if (step < entry_cycles_left_) {
        cycles_ += step;
        entry_cycles_left_ -= static_cast<std::uint32_t>(step);
        time_limit_ = std::min(time_limit_, next);
        recheck_exceptions_ = true;
        return false;
      }
    }
  }
  cycles_ += entry_cycles_left_;
  entry_cycles_left_ = 0;
  return true;
}

unsigned Cpu::exception_return(std::uint32_t exc_return) {
  const unsigned nactive = static_cast<unsigned>(std::popcount(exceptions_.active));
  const bool to_thread = exc_return == kExcReturnThread || exc_return == kExcReturnThreadPsp;
  if ((!to_thread && exc_return != kExcReturnHandler) || (to_thread && nactive != 1) ||
      (!to_thread && nactive < 2))
    return fault("invalid exception return " + hex(exc_return));

  // The state after deactivation; lines still high pend again.
  ExceptionState after = exceptions_;
  after.active &= ~(std::uint64_t{1} << regs_.ipsr);
  after.pending |= (std::uint64_t{after.level} << kExcIrq0) & ~after.active;
  const std::uint64_t pending_before = exceptions_.pending;
  unsigned next = 0;
  const int best = after.best_pending(next);
  const int resume_priority =
      regs_.primask ? std::min(after.active_priority(), 0) : after.active_priority();
  if (next != 0 && best < resume_priority) {
    // Tail-chain: the frame stays for the next handler, which returns with the same LR.
    std::uint32_t vector = 0;
    insn_addr_ = regs_.pc - 2;  // the returning BX or POP, where a failed vector read locks up
    if (!read_vector(next, vector)) return 0;
    exceptions_ = after;
    note_pending(pending_before);
    regs_.r[14] = exc_return;
    activate(next, vector);
    entry_cycles_left_ = kTailChainCycles;
    if (profile_) [[unlikely]]
      profile_->tail_chain(next, regs_.pc, pend_cycles_[next]);
    return 0;  // the chain's cycles run at the next boundary
  }

  const bool on_psp = exc_return == kExcReturnThreadPsp;
  std::uint32_t& sp = on_psp ? regs_.sp_other : regs_.r[13];  // handler mode is on MSP
  const std::uint32_t frame = sp;
  std::uint32_t w[8];
  for (unsigned i = 0; i < 8; ++i)
    if (!bus_.read32(frame + 4 * i, w[i]))
      return fault("exception return: frame at " + hex(frame) + " unreadable");
  exceptions_ = after;
  note_pending(pending_before);
  if (profile_) [[unlikely]]
    profile_->exit_started();
  regs_.r[0] = w[0], regs_.r[1] = w[1], regs_.r[2] = w[2], regs_.r[3] = w[3], regs_.r[12] = w[4],
  regs_.r[14] = w[5];
  regs_.pc = w[6] & ~1u;
  sp = frame + 0x20 + ((w[7] >> 9 & 1) ? 4 : 0);
  regs_.select_psp(on_psp);
  regs_.set_nz(w[7] >> 31, w[7] >> 30);
  regs_.c = w[7] >> 29 & 1, regs_.v = w[7] >> 28 & 1;
  regs_.ipsr = w[7] & 0x3F;
  regs_.thumb_fault = !(w[7] >> 24 & 1);
  regs_.event = true;
  attention();
  if (to_thread && (scr_ & kScrSleepOnExit)) sleeping_ = true, sleep_is_wfe_ = false;
  return kExceptionReturnCycles;
}

void Cpu::branch_write(std::uint32_t target) {
  if (regs_.ipsr != 0 && (target >> 28) == 0xF) {
    cycles_ += exception_return(target);  // fault() inside leaves the cost at 0
    return;
  }
  regs_.pc = target & ~1u;
  if (!(target & 1)) {
    regs_.thumb_fault = true;
    attention();
  }
}

// ---------------------------------------------------------------------------------------------
// Faults, lockup and stops.

unsigned Cpu::fault(std::string reason) {
  insn_addr_ = regs_.pc - 2;  // handlers run with regs_.pc just past their first halfword
  return raise_fault(std::move(reason));
}

unsigned Cpu::raise_fault(std::string reason) {
  ++fault_count_;
  last_fault_ = {insn_addr_, std::move(reason), disassemble_at(insn_addr_)};
  if (regs_.ipsr != kExcHardFault && regs_.ipsr != kExcNmi) {
    // What take_exception below stacks, and where.
    const std::uint32_t sp = regs_.r[13];
    last_fault_.stacked = true;
    last_fault_.on_psp = regs_.ipsr == 0 && regs_.spsel;
    last_fault_.frame_sp = (sp - 0x20) & ~7u;
    last_fault_.exc_return = regs_.ipsr != 0 ? kExcReturnHandler
                             : regs_.spsel   ? kExcReturnThreadPsp
                                             : kExcReturnThread;
    const std::uint32_t words[8] = {
        regs_.r[0],  regs_.r[1],  regs_.r[2], regs_.r[3],
        regs_.r[12], regs_.r[14], insn_addr_, xpsr() | (sp & 4 ? 1u << 9 : 0)};
    std::copy(std::begin(words), std::end(words), last_fault_.frame);
  }
  if (running_) sched_.advance_to(std::max(sched_.now(), now_time()));  // observers read the clock
  if (on_fault_) on_fault_(last_fault_);
  if (regs_.ipsr == kExcHardFault || regs_.ipsr == kExcNmi) {
    lockup(last_fault_.reason +
           (last_fault_.disasm.empty() ? "" : " (" + last_fault_.disasm + ")") +
           " inside exception " + std::to_string(regs_.ipsr));
    return 0;
  }
  regs_.pc = insn_addr_;  // the frame returns to the faulting instruction
  take_exception(kExcHardFault);
  return 0;
}

unsigned Cpu::undefined(std::uint16_t op) {
  char b[48];
  std::snprintf(b, sizeof b, "undefined instruction 0x%04X", op);
  return fault(b);
}

void Cpu::do_stop(Stop why, std::string message, std::string disasm) {
  stop_ = why;
  stop_event_ = {why, regs_.pc, std::move(message), regs_.ipsr, std::move(disasm)};
  attention();
  if (running_) sched_.advance_to(std::max(sched_.now(), now_time()));
  if (on_stop_) on_stop_(stop_event_);
}

void Cpu::halt(Stop why, std::string message) {
  do_stop(why, std::move(message), disassemble_at(regs_.pc));
}

void Cpu::lockup(std::string message) {
  regs_.pc = insn_addr_;
  do_stop(Stop::lockup, "lockup: " + message);
}

// A handler that branches to itself never returns: a fault handler or the default handler of
// an interrupt ends the run this way. The branch does not execute (as BKPT): no cycles, not
// counted; the run loop counted it, so undo that.
unsigned Cpu::spin_stop() {
  regs_.pc -= 2;
  --instructions_;
  if (profile_) profile_->undo(regs_.pc);
  do_stop(regs_.ipsr == kExcHardFault ? Stop::hardfault_loop : Stop::handler_loop,
          "exception " + std::to_string(regs_.ipsr) + " spins on itself", disassemble_at(regs_.pc));
  return 0;
}

// Decides what happens at an instruction boundary when something may have changed.
// Returns true when an instruction may execute now.
bool Cpu::check_exceptions() {
  recheck_exceptions_ = false;
  if (profile_) [[unlikely]]
    profile_->boundary(cycles_);
  if (stop_ != Stop::none) {
    recheck_exceptions_ = true;
    return false;
  }
  if (entry_cycles_left_ == 0) {
    unsigned exc = 0;
    const int best = exceptions_.best_pending(exc);
    if (sleeping_) {
      // WFI wakes on any pending exception that would preempt with PRIMASK clear; WFE also on
      // an event.
      const bool wake = best < exceptions_.active_priority() || (sleep_is_wfe_ && regs_.event);
      if (!wake) return false;
      sleeping_ = false;
      if (sleep_is_wfe_) regs_.event = false;
    }
    if (exc != 0 && best < execution_priority()) {
      insn_addr_ = regs_.pc;  // where a lockup on a failed entry is reported
      take_exception(exc);
      if (stop_ != Stop::none) return false;
    }
  } else if (!late_arrival()) {
    return false;
  }
  if (entry_cycles_left_ != 0 && !advance_entry()) return false;  // an event is due first
  if (regs_.thumb_fault) {
    insn_addr_ = regs_.pc;
    raise_fault("instruction executed with the Thumb bit clear (PC " + hex(regs_.pc) + ")");
    return false;
  }
  return true;
}

}  // namespace sim
