// The exception model: pending and enabling, entry, return, faults, lockup and stops.
#include <cstdio>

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
  if (!(exc_.pending >> exc & 1) && (scr_ & kScrSevOnPend)) event_reg_ = true;
  exc_.pending |= std::uint64_t{1} << exc;
  attention();
}

void Cpu::clear_pending(unsigned exc) {
  if (exc >= kNumExceptions) return;
  exc_.pending &= ~(std::uint64_t{1} << exc);
  attention();
}

void Cpu::set_priority(unsigned exc, std::uint8_t prio) {
  if (exc <= kExcHardFault || exc >= kNumExceptions) return;
  exc_.prio[exc] = static_cast<std::uint8_t>(prio & 0xC0);
  attention();
}

void Cpu::enable_irqs(std::uint32_t mask) {
  exc_.enabled |= mask;
  attention();
}

void Cpu::disable_irqs(std::uint32_t mask) {
  exc_.enabled &= ~mask;
  attention();
}

void Cpu::pend_irqs(std::uint32_t mask) {
  if (scr_ & kScrSevOnPend) event_reg_ = true;
  exc_.pending |= std::uint64_t{mask} << kExcIrq0;
  attention();
}

void Cpu::unpend_irqs(std::uint32_t mask) {
  // A line still high latches pending again at once.
  exc_.pending &= ~(std::uint64_t{mask} << kExcIrq0);
  exc_.pending |= (std::uint64_t{exc_.level & mask} << kExcIrq0) & ~exc_.active;
  attention();
}

void Cpu::set_irq_line(unsigned irq, bool level) {
  if (irq >= kNumIrqs) return;
  const std::uint32_t bit = 1u << irq;
  const bool was = exc_.level & bit;
  if (level == was) return;
  if (level) {
    exc_.level |= bit;
    // The edge latches pending (cleared on entry or by ICPR); while the line stays high the
    // interrupt is pending whenever it is not active, so it pends again after its return.
    exc_.pending |= std::uint64_t{1} << (kExcIrq0 + irq);
    if (scr_ & kScrSevOnPend) event_reg_ = true;
  } else {
    exc_.level &= ~bit;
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
  exc_.pending &= ~(std::uint64_t{1} << exc);
  exc_.active |= std::uint64_t{1} << exc;
  ipsr_ = exc;
  pc_ = vector & ~1u;
  pending_thumb_fault_ = !(vector & 1);
  event_reg_ = true;
  sleeping_ = false;
  ++entries_[exc];
  attention();
}

void Cpu::take_exception(unsigned exc) {
  // Frame: r0-r3, r12, lr, return address, xPSR, on an 8-byte boundary of the active stack.
  const std::uint32_t sp = r_[13];
  const bool realign = sp & 4;
  const std::uint32_t frame = (sp - 0x20) & ~7u;
  const std::uint32_t psr = xpsr() | (realign ? 1u << 9 : 0);
  const std::uint32_t words[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], pc_, psr};
  for (unsigned i = 0; i < 8; ++i) {
    if (!bus_.write32(frame + 4 * i, words[i])) {
      lockup("exception " + std::to_string(exc) + " entry: stack frame at " + hex(frame) +
             " not writable");
      return;
    }
  }
  std::uint32_t vector = 0;
  if (!read_vector(exc, vector)) return;
  r_[13] = frame;
  r_[14] = ipsr_ != 0 ? kExcReturnHandler : spsel_ ? kExcReturnThreadPsp : kExcReturnThread;
  select_psp(false);  // handler mode runs on MSP
  activate(exc, vector);
  entry_left_ = kExceptionEntryCycles;
}

// At the first boundary of an entry in progress: a pending exception that preempts the one
// being entered takes the entry over (see exceptions.h). False on a lockup.
bool Cpu::late_arrival() {
  unsigned exc = 0;
  const int best = exc_.best_pending(exc);
  if (exc == 0 || best >= execution_priority()) return true;
  std::uint32_t vector = 0;
  if (!read_vector(exc, vector)) return false;
  exc_.active &= ~(std::uint64_t{1} << ipsr_);
  exc_.pending |= std::uint64_t{1} << ipsr_;  // taken later, by tail-chaining
  activate(exc, vector);
  entry_left_ = std::max(entry_left_, kVectorCycles);
  return true;
}

// Runs the rest of the entry, or up to the next event due before its end: that event may
// bring a late arrival, so it fires first (the run loop stops at limit_).
bool Cpu::advance_entry() {
  if (running_) {
    const Time now = now_time(), next = sched_.next_time();
    if (next != kNever && next > now) {
      const std::uint64_t step = div_up(next - now, period_);
      if (step < entry_left_) {
        cycles_ += step;
        entry_left_ -= static_cast<std::uint32_t>(step);
        limit_ = std::min(limit_, next);
        exc_check_ = true;
        return false;
      }
    }
  }
  cycles_ += entry_left_;
  entry_left_ = 0;
  return true;
}

unsigned Cpu::exception_return(std::uint32_t exc_return) {
  const unsigned nactive = static_cast<unsigned>(std::popcount(exc_.active));
  const bool to_thread = exc_return == kExcReturnThread || exc_return == kExcReturnThreadPsp;
  if ((!to_thread && exc_return != kExcReturnHandler) || (to_thread && nactive != 1) ||
      (!to_thread && nactive < 2))
    return fault("invalid exception return " + hex(exc_return));

  // The state after deactivation; lines still high pend again.
  ExceptionState after = exc_;
  after.active &= ~(std::uint64_t{1} << ipsr_);
  after.pending |= (std::uint64_t{after.level} << kExcIrq0) & ~after.active;
  unsigned next = 0;
  const int best = after.best_pending(next);
  const int resume_priority =
      primask_ ? std::min(after.active_priority(), 0) : after.active_priority();
  if (next != 0 && best < resume_priority) {
    // Tail-chain: the frame stays for the next handler, which returns with the same LR.
    std::uint32_t vector = 0;
    cur_ = pc_ - 2;  // the returning BX or POP, where a failed vector read locks up
    if (!read_vector(next, vector)) return 0;
    exc_ = after;
    r_[14] = exc_return;
    activate(next, vector);
    entry_left_ = kTailChainCycles;
    return 0;  // the chain's cycles run at the next boundary
  }

  const bool on_psp = exc_return == kExcReturnThreadPsp;
  std::uint32_t& sp = on_psp ? sp_other_ : r_[13];  // handler mode is on MSP
  const std::uint32_t frame = sp;
  std::uint32_t w[8];
  for (unsigned i = 0; i < 8; ++i)
    if (!bus_.read32(frame + 4 * i, w[i]))
      return fault("exception return: frame at " + hex(frame) + " unreadable");
  exc_ = after;
  r_[0] = w[0], r_[1] = w[1], r_[2] = w[2], r_[3] = w[3], r_[12] = w[4], r_[14] = w[5];
  pc_ = w[6] & ~1u;
  sp = frame + 0x20 + ((w[7] >> 9 & 1) ? 4 : 0);
  select_psp(on_psp);
  set_nz(w[7] >> 31, w[7] >> 30);
  c_ = w[7] >> 29 & 1, v_ = w[7] >> 28 & 1;
  ipsr_ = w[7] & 0x3F;
  pending_thumb_fault_ = !(w[7] >> 24 & 1);
  event_reg_ = true;
  attention();
  if (to_thread && (scr_ & kScrSleepOnExit)) sleeping_ = true, sleep_is_wfe_ = false;
  return kExceptionReturnCycles;
}

void Cpu::branch_write(std::uint32_t target) {
  if (ipsr_ != 0 && (target >> 28) == 0xF) {
    cycles_ += exception_return(target);  // fault() inside leaves the cost at 0
    return;
  }
  pc_ = target & ~1u;
  if (!(target & 1)) {
    pending_thumb_fault_ = true;
    attention();
  }
}

// ---------------------------------------------------------------------------------------------
// Faults, lockup and stops.

unsigned Cpu::fault(std::string reason) {
  cur_ = pc_ - 2;  // handlers run with pc_ just past their first halfword
  return raise_fault(std::move(reason));
}

unsigned Cpu::raise_fault(std::string reason) {
  ++fault_count_;
  last_fault_ = {cur_, std::move(reason), disassemble_at(cur_)};
  if (running_) sched_.advance_to(std::max(sched_.now(), now_time()));  // observers read the clock
  if (on_fault_) on_fault_(last_fault_);
  if (ipsr_ == kExcHardFault || ipsr_ == kExcNmi) {
    lockup(last_fault_.reason +
           (last_fault_.disasm.empty() ? "" : " (" + last_fault_.disasm + ")") +
           " inside exception " + std::to_string(ipsr_));
    return 0;
  }
  pc_ = cur_;  // the frame returns to the faulting instruction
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
  stop_event_ = {why, pc_, std::move(message), ipsr_, std::move(disasm)};
  attention();
  if (running_) sched_.advance_to(std::max(sched_.now(), now_time()));
  if (on_stop_) on_stop_(stop_event_);
}

void Cpu::halt(Stop why, std::string message) {
  do_stop(why, std::move(message), disassemble_at(pc_));
}

void Cpu::lockup(std::string message) {
  pc_ = cur_;
  do_stop(Stop::lockup, "lockup: " + message);
}

// A handler that branches to itself never returns: a fault handler or the default handler of
// an interrupt ends the run this way. The branch does not execute (as BKPT): no cycles, not
// counted; the run loop counted it, so undo that.
unsigned Cpu::spin_stop() {
  pc_ -= 2;
  --instructions_;
  do_stop(ipsr_ == kExcHardFault ? Stop::hardfault_loop : Stop::handler_loop,
          "exception " + std::to_string(ipsr_) + " spins on itself", disassemble_at(pc_));
  return 0;
}

// Decides what happens at an instruction boundary when something may have changed.
// Returns true when an instruction may execute now.
bool Cpu::check_exceptions() {
  exc_check_ = false;
  if (stop_ != Stop::none) {
    exc_check_ = true;
    return false;
  }
  if (entry_left_ == 0) {
    unsigned exc = 0;
    const int best = exc_.best_pending(exc);
    if (sleeping_) {
      // WFI wakes on any pending exception that would preempt with PRIMASK clear; WFE also on
      // an event.
      const bool wake = best < exc_.active_priority() || (sleep_is_wfe_ && event_reg_);
      if (!wake) return false;
      sleeping_ = false;
      if (sleep_is_wfe_) event_reg_ = false;
    }
    if (exc != 0 && best < execution_priority()) {
      cur_ = pc_;  // where a lockup on a failed entry is reported
      take_exception(exc);
      if (stop_ != Stop::none) return false;
    }
  } else if (!late_arrival()) {
    return false;
  }
  if (entry_left_ != 0 && !advance_entry()) return false;  // an event is due first
  if (pending_thumb_fault_) {
    cur_ = pc_;
    raise_fault("instruction executed with the Thumb bit clear (PC " + hex(pc_) + ")");
    return false;
  }
  return true;
}

}  // namespace sim
