// The exception model: pending and enabling, entry, return, faults, lockup and stops.
#include <cstdio>

#include "cpu/cpu.h"
#include "cpu/disasm.h"
#include "soc/text.h"

namespace sim {

namespace {
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;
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

void Cpu::take_exception(unsigned exc) {
  // Frame: r0-r3, r12, lr, return address, xPSR, on an 8-byte boundary.
  std::uint32_t sp = r_[13];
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
  if (!bus_.read32(4 * exc, vector)) {
    lockup("exception " + std::to_string(exc) + ": vector at " + hex(4 * exc) + " unreadable");
    return;
  }
  r_[13] = frame;
  r_[14] = ipsr_ == 0 ? kExcReturnThread : kExcReturnHandler;
  exc_.pending &= ~(std::uint64_t{1} << exc);
  exc_.active |= std::uint64_t{1} << exc;
  ipsr_ = exc;
  pc_ = vector & ~1u;
  pending_thumb_fault_ = !(vector & 1);
  event_reg_ = true;
  sleeping_ = false;
  attention();
  cycles_ += kExceptionEntryCycles;
}

unsigned Cpu::exception_return(std::uint32_t exc_return) {
  const unsigned nactive = static_cast<unsigned>(std::popcount(exc_.active));
  const bool to_thread = exc_return == kExcReturnThread;
  if ((exc_return != kExcReturnThread && exc_return != kExcReturnHandler) ||
      (to_thread && nactive != 1) || (!to_thread && nactive < 2))
    return fault("invalid exception return " + hex(exc_return));
  const std::uint32_t frame = r_[13];
  std::uint32_t w[8];
  for (unsigned i = 0; i < 8; ++i)
    if (!bus_.read32(frame + 4 * i, w[i]))
      return fault("exception return: frame at " + hex(frame) + " unreadable");
  exc_.active &= ~(std::uint64_t{1} << ipsr_);
  // Lines still high pend again.
  exc_.pending |= (std::uint64_t{exc_.level} << kExcIrq0) & ~exc_.active;
  r_[0] = w[0], r_[1] = w[1], r_[2] = w[2], r_[3] = w[3], r_[12] = w[4], r_[14] = w[5];
  pc_ = w[6] & ~1u;
  r_[13] = frame + 0x20 + ((w[7] >> 9 & 1) ? 4 : 0);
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
  unsigned exc = 0;
  const int best = exc_.best_pending(exc);
  if (sleeping_) {
    // WFI wakes on any pending exception that would preempt with PRIMASK clear; WFE also on an
    // event.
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
  if (pending_thumb_fault_) {
    cur_ = pc_;
    raise_fault("instruction executed with the Thumb bit clear (PC " + hex(pc_) + ")");
    return false;
  }
  return true;
}

}  // namespace sim
