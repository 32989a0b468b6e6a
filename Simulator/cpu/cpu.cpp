// Cortex-M0 execution: run loop, Thumb instruction handlers, exception model, NVIC, SysTick, SCB.
#include "cpu/cpu.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "cpu/decode.h"
#include "cpu/disasm.h"
#include "soc/text.h"

namespace sim {

namespace {
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;
}  // namespace

const char* to_string(Stop s) {
  switch (s) {
    case Stop::none:
      return "none";
    case Stop::bkpt:
      return "bkpt";
    case Stop::lockup:
      return "lockup";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Bus-facing adapters for the system control space and the interrupt lines.

class Cpu::ScsWindow final : public MmioDevice {
 public:
  ScsWindow(Cpu& cpu, Bus& bus) : cpu_(cpu), bus_(bus) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    bool ok = size == 4;
    const std::uint32_t v = ok ? cpu_.scs_read(offset, ok) : 0;
    if (!ok) bus_.signal_bus_error();
    return v;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    bool ok = size == 4;
    if (ok) cpu_.scs_write(offset, value, ok);
    if (!ok) bus_.signal_bus_error();
  }

 private:
  Cpu& cpu_;
  Bus& bus_;
};

class Cpu::IrqLines final : public IrqSink {
 public:
  explicit IrqLines(Cpu& cpu) : cpu_(cpu) {}
  void set_irq_line(unsigned irq, bool level) override {
    if (irq >= kNumIrqs) return;
    const std::uint32_t bit = 1u << irq;
    const bool was = cpu_.irq_level_ & bit;
    if (level == was) return;
    if (level) {
      cpu_.irq_level_ |= bit;
      // The edge latches pending (cleared on entry or by ICPR); while the line stays high the
      // interrupt is pending whenever it is not active, so it pends again after its return.
      cpu_.pending_ |= std::uint64_t{1} << (kExcIrq0 + irq);
      if (cpu_.scr_ & 0x10) cpu_.event_reg_ = true;  // SEVONPEND
    } else {
      cpu_.irq_level_ &= ~bit;
    }
    cpu_.attention();
  }

 private:
  Cpu& cpu_;
};

Cpu::Cpu(Bus& bus, Scheduler& sched)
    : bus_(bus),
      sched_(sched),
      scs_window_(std::make_unique<ScsWindow>(*this, bus)),
      irq_lines_(std::make_unique<IrqLines>(*this)) {
  bus_.map_device(Bus::kScsBase, Bus::kScsSize, scs_window_.get());
  bus_.set_device_access_hook(&Cpu::on_device_access, this);
}

Cpu::~Cpu() {
  if (st_event_) sched_.cancel(st_event_);
  bus_.unmap_device(scs_window_.get());
  bus_.set_device_access_hook(nullptr, nullptr);
}

IrqSink& Cpu::irqs() {
  return *irq_lines_;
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
  primask_ = false;
  event_reg_ = false;
  sleeping_ = false;
  pending_thumb_fault_ = false;
  stop_ = Stop::none;
  stop_event_ = {Stop::none, 0, {}};
  pending_ = active_ = 0;
  irq_enabled_ = 0;
  prio_.fill(0);
  scr_ = 0;
  systick_sync();
  st_enable_ = st_tickint_ = st_clk_hclk_ = st_countflag_ = false;
  st_reload_ = st_cvr_ = 0;
  systick_schedule();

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

// ---------------------------------------------------------------------------------------------
// Exception model.

int Cpu::priority(unsigned exc) const {
  switch (exc) {
    case 1:
      return -3;
    case kExcNmi:
      return -2;
    case kExcHardFault:
      return -1;
    default:
      return prio_[exc] & 0xC0;
  }
}

void Cpu::set_pending(unsigned exc) {
  if (exc < 1 || exc >= kExcIrq0 + kNumIrqs) return;
  if (!(pending_ >> exc & 1) && (scr_ & 0x10)) event_reg_ = true;
  pending_ |= std::uint64_t{1} << exc;
  attention();
}

bool Cpu::is_pending(unsigned exc) const {
  const std::uint64_t lines = std::uint64_t{irq_level_} << kExcIrq0;
  return ((pending_ | (lines & ~active_)) >> exc) & 1;
}

bool Cpu::is_active(unsigned exc) const {
  return (active_ >> exc) & 1;
}

int Cpu::execution_priority() const {
  int p = 256;
  for (std::uint64_t a = active_; a; a &= a - 1)
    p = std::min(p, priority(static_cast<unsigned>(std::countr_zero(a))));
  if (primask_) p = std::min(p, 0);
  return p;
}

int Cpu::best_pending(unsigned& exc) const {
  const std::uint64_t lines = std::uint64_t{irq_level_} << kExcIrq0;
  const std::uint64_t enabled = (std::uint64_t{irq_enabled_} << kExcIrq0) | 0xFFFF;
  std::uint64_t cand = (pending_ | (lines & ~active_)) & enabled & ~active_;
  int best = 1000;
  exc = 0;
  for (; cand; cand &= cand - 1) {
    const auto e = static_cast<unsigned>(std::countr_zero(cand));
    const int p = priority(e);
    if (p < best) best = p, exc = e;  // ascending numbers: ties keep the lower one
  }
  return best;
}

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
  pending_ &= ~(std::uint64_t{1} << exc);
  active_ |= std::uint64_t{1} << exc;
  ipsr_ = exc;
  pc_ = vector & ~1u;
  pending_thumb_fault_ = !(vector & 1);
  event_reg_ = true;
  sleeping_ = false;
  attention();
  cycles_ += kExceptionEntryCycles;
}

unsigned Cpu::exception_return(std::uint32_t exc_return) {
  const unsigned nactive = static_cast<unsigned>(std::popcount(active_));
  const bool to_thread = exc_return == kExcReturnThread;
  if ((exc_return != kExcReturnThread && exc_return != kExcReturnHandler) ||
      (to_thread && nactive != 1) || (!to_thread && nactive < 2))
    return fault("invalid exception return " + hex(exc_return));
  const std::uint32_t frame = r_[13];
  std::uint32_t w[8];
  for (unsigned i = 0; i < 8; ++i)
    if (!bus_.read32(frame + 4 * i, w[i]))
      return fault("exception return: frame at " + hex(frame) + " unreadable");
  active_ &= ~(std::uint64_t{1} << ipsr_);
  pending_ |= (std::uint64_t{irq_level_} << kExcIrq0) & ~active_;  // lines still high pend again
  r_[0] = w[0], r_[1] = w[1], r_[2] = w[2], r_[3] = w[3], r_[12] = w[4], r_[14] = w[5];
  pc_ = w[6] & ~1u;
  r_[13] = frame + 0x20 + ((w[7] >> 9 & 1) ? 4 : 0);
  set_nz(w[7] >> 31, w[7] >> 30);
  c_ = w[7] >> 29 & 1, v_ = w[7] >> 28 & 1;
  ipsr_ = w[7] & 0x3F;
  pending_thumb_fault_ = !(w[7] >> 24 & 1);
  event_reg_ = true;
  attention();
  if (to_thread && (scr_ & 2)) sleeping_ = true, sleep_is_wfe_ = false;  // SLEEPONEXIT
  return kExceptionReturnCycles;
}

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

void Cpu::do_stop(Stop why, std::string message) {
  stop_ = why;
  stop_event_ = {why, pc_, std::move(message)};
  attention();
  if (running_) sched_.advance_to(std::max(sched_.now(), now_time()));
  if (on_stop_) on_stop_(stop_event_);
}

void Cpu::lockup(std::string message) {
  pc_ = cur_;
  do_stop(Stop::lockup, "lockup: " + message);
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
  const int best = best_pending(exc);
  if (sleeping_) {
    // WFI wakes on any pending exception that would preempt with PRIMASK clear; WFE also on an
    // event.
    int base = 256;
    for (std::uint64_t a = active_; a; a &= a - 1)
      base = std::min(base, priority(static_cast<unsigned>(std::countr_zero(a))));
    const bool wake = best < base || (sleep_is_wfe_ && event_reg_);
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
// SysTick: the counter value is a function of the cycle count; only its 1 -> 0 steps are events.

void Cpu::systick_sync() {
  const std::uint64_t now = systick_ticks(cycles_);
  if (!st_enable_) {
    st_base_ticks_ = now;
    return;
  }
  if (now <= st_base_ticks_) return;
  const std::uint64_t k = now - st_base_ticks_;
  st_base_ticks_ = now;
  const std::uint64_t v = st_cvr_;
  bool wrapped;
  if (v != 0 && k <= v) {
    st_cvr_ = static_cast<std::uint32_t>(v - k);
    wrapped = k == v;
  } else {
    const std::uint64_t k0 = v == 0 ? k : k - v;  // steps taken from 0
    wrapped = v != 0;
    if (st_reload_ == 0) {
      st_cvr_ = 0;
    } else {
      const std::uint64_t period = std::uint64_t{st_reload_} + 1;
      st_cvr_ = static_cast<std::uint32_t>(st_reload_ - (k0 - 1) % period);
      wrapped = wrapped || k0 >= period;
    }
  }
  if (wrapped) {
    // Pended here, not only by the wrap event, so that a register access that catches up
    // past a wrap never loses the interrupt.
    st_countflag_ = true;
    if (st_tickint_) set_pending(kExcSysTick);
  }
}

void Cpu::systick_schedule() {
  if (st_event_) sched_.cancel(st_event_);
  st_event_ = 0;
  if (!st_enable_) return;
  std::uint64_t steps;
  if (st_cvr_ != 0)
    steps = st_cvr_;
  else if (st_reload_ != 0)
    steps = std::uint64_t{st_reload_} + 1;
  else
    return;
  const std::uint64_t target_ticks = st_base_ticks_ + steps;
  const std::uint64_t target_cycle = st_clk_hclk_ ? target_ticks : target_ticks << 3;
  const std::uint64_t ahead = target_cycle > cycles_ ? target_cycle - cycles_ : 0;
  st_event_ = sched_.at(now_time() + ahead * period_, [this](Time) {
    st_event_ = 0;
    systick_fire();
  });
}

void Cpu::systick_fire() {
  systick_sync();
  systick_schedule();
}

void Cpu::set_cycle_period(Time ticks_per_cycle) {
  if (ticks_per_cycle == 0 || ticks_per_cycle == period_) return;
  if (running_) {  // cycles so far count at the old period
    base_time_ = now_time();
    base_cycles_ = cycles_;
    attention();
  }
  period_ = ticks_per_cycle;
  systick_schedule();
}

// ---------------------------------------------------------------------------------------------
// System control space (offsets from 0xE000E000).

std::uint32_t Cpu::scs_read(std::uint32_t off, bool& ok) {
  ok = true;
  switch (off) {
    case 0x010: {
      systick_sync();
      const std::uint32_t v = (st_countflag_ ? 1u << 16 : 0) | (st_clk_hclk_ ? 4 : 0) |
                              (st_tickint_ ? 2 : 0) | (st_enable_ ? 1 : 0);
      st_countflag_ = false;
      return v;
    }
    case 0x014:
      return st_reload_;
    case 0x018:
      systick_sync();
      return st_cvr_;
    case 0x01C:
      return 0;  // CALIB: no reference clock information
    case 0x100:
      return irq_enabled_;
    case 0x180:
      return irq_enabled_;
    case 0x200:
    case 0x280:
      return static_cast<std::uint32_t>((pending_ >> kExcIrq0) |
                                        (irq_level_ & ~(active_ >> kExcIrq0)));
    case 0xD00:
      return 0x410CC200;
    case 0xD04: {
      unsigned exc = 0;
      best_pending(exc);
      const bool irq_pending =
          (pending_ >> kExcIrq0) != 0 || (irq_level_ & ~(active_ >> kExcIrq0)) != 0;
      return (is_pending(kExcNmi) ? 1u << 31 : 0) | (is_pending(kExcPendSv) ? 1u << 28 : 0) |
             (is_pending(kExcSysTick) ? 1u << 26 : 0) | (irq_pending ? 1u << 22 : 0) |
             (exc & 0x3F) << 12 | ipsr_;
    }
    case 0xD0C:
      return 0xFA050000;
    case 0xD10:
      return scr_;
    case 0xD14:
      return 0x00000208;
    case 0xD1C:
      return static_cast<std::uint32_t>(prio_[kExcSvc]) << 24;
    case 0xD20:
      return static_cast<std::uint32_t>(prio_[kExcSysTick]) << 24 |
             static_cast<std::uint32_t>(prio_[kExcPendSv]) << 16;
    default:
      if (off >= 0x400 && off < 0x420) {
        const unsigned irq = kExcIrq0 + (off - 0x400);
        return prio_[irq] | prio_[irq + 1] << 8 | prio_[irq + 2] << 16 |
               static_cast<std::uint32_t>(prio_[irq + 3]) << 24;
      }
      return 0;  // reserved: reads as zero
  }
}

void Cpu::scs_write(std::uint32_t off, std::uint32_t v, bool& ok) {
  ok = true;
  attention();
  switch (off) {
    case 0x010:
      systick_sync();
      st_enable_ = v & 1;
      st_tickint_ = v & 2;
      st_clk_hclk_ = v & 4;
      st_base_ticks_ = systick_ticks(cycles_);
      systick_schedule();
      return;
    case 0x014:
      systick_sync();
      st_reload_ = v & 0x00FFFFFF;
      systick_schedule();
      return;
    case 0x018:
      systick_sync();
      st_cvr_ = 0;
      st_countflag_ = false;
      systick_schedule();
      return;
    case 0x100:
      irq_enabled_ |= v;
      return;
    case 0x180:
      irq_enabled_ &= ~v;
      return;
    case 0x200:
      if (scr_ & 0x10) event_reg_ = true;
      pending_ |= std::uint64_t{v} << kExcIrq0;
      return;
    case 0x280:
      // A line still high latches pending again at once.
      pending_ &= ~(std::uint64_t{v} << kExcIrq0);
      pending_ |= (std::uint64_t{irq_level_ & v} << kExcIrq0) & ~active_;
      return;
    case 0xD04:
      if (v & (1u << 31)) set_pending(kExcNmi);
      if (v & (1u << 28))
        set_pending(kExcPendSv);
      else if (v & (1u << 27))
        pending_ &= ~(std::uint64_t{1} << kExcPendSv);
      if (v & (1u << 26))
        set_pending(kExcSysTick);
      else if (v & (1u << 25))
        pending_ &= ~(std::uint64_t{1} << kExcSysTick);
      return;
    case 0xD0C:
      if ((v >> 16) == 0x05FA && (v & 4)) {
        if (on_reset_request_)
          on_reset_request_();
        else
          reset();
      }
      return;
    case 0xD10:
      scr_ = v & 0x16;
      return;
    case 0xD1C:
      prio_[kExcSvc] = static_cast<std::uint8_t>(v >> 24 & 0xC0);
      return;
    case 0xD20:
      prio_[kExcPendSv] = static_cast<std::uint8_t>(v >> 16 & 0xC0);
      prio_[kExcSysTick] = static_cast<std::uint8_t>(v >> 24 & 0xC0);
      return;
    default:
      if (off >= 0x400 && off < 0x420) {
        const unsigned irq = kExcIrq0 + (off - 0x400);
        for (unsigned i = 0; i < 4; ++i)
          prio_[irq + i] = static_cast<std::uint8_t>(v >> (8 * i) & 0xC0);
      }
      return;  // CPUID, CCR and reserved words ignore writes
  }
}

std::string Cpu::disassemble_at(std::uint32_t addr) {
  std::uint16_t op = 0, op2 = 0;
  if (!bus_.fetch16(addr, op)) return {};
  if (is_thumb32(op) && !bus_.fetch16(addr + 2, op2)) return {};
  return disassemble(addr, op, op2);
}

// ---------------------------------------------------------------------------------------------
// Instruction handlers. Each returns its cycle count; on entry pc_ already points past the
// 16-bit opcode (the instruction's address is pc_ - 2).

struct Cpu::Exec {
  using R = unsigned;

  static std::uint32_t lo(std::uint16_t op, int shift) { return (op >> shift) & 7; }
  static std::uint32_t pcval(const Cpu& c) { return c.pc_ + 2; }
  static std::uint32_t hi(const Cpu& c, unsigned r) { return r == 15 ? pcval(c) : c.r_[r]; }
  static void nz(Cpu& c, std::uint32_t r) {
    c.nz_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(r)));
  }
  static std::uint32_t add_c(Cpu& c, std::uint32_t x, std::uint32_t y, std::uint32_t carry) {
    const std::uint64_t u = std::uint64_t{x} + y + carry;
    const auto r = static_cast<std::uint32_t>(u);
    nz(c, r);
    c.c_ = static_cast<bool>(u >> 32);
    c.v_ = ((~(x ^ y) & (x ^ r)) >> 31) != 0;
    return r;
  }
  // x + y and x - y with flags: the same as add_c(x, y, 0) and add_c(x, ~y, 1), in the form
  // that maps onto the host's own overflow flag and compare.
  static std::uint32_t add_f(Cpu& c, std::uint32_t x, std::uint32_t y) {
    std::int32_t r;
    c.v_ = __builtin_add_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &r);
    c.c_ = static_cast<std::uint32_t>(r) < x;
    nz(c, static_cast<std::uint32_t>(r));
    return static_cast<std::uint32_t>(r);
  }
  static std::uint32_t sub_f(Cpu& c, std::uint32_t x, std::uint32_t y) {
    std::int32_t r;
    c.v_ = __builtin_sub_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &r);
    c.c_ = x >= y;  // carry = no borrow
    nz(c, static_cast<std::uint32_t>(r));
    return static_cast<std::uint32_t>(r);
  }

  // Shift by a register amount (bottom byte), with the carry rules for 0 and >= 32.
  static std::uint32_t lsl(Cpu& c, std::uint32_t x, std::uint32_t n) {
    if (n == 0) return x;
    if (n < 32) {
      c.c_ = (x >> (32 - n)) & 1;
      return x << n;
    }
    c.c_ = n == 32 ? (x & 1) : 0;
    return 0;
  }
  static std::uint32_t lsr(Cpu& c, std::uint32_t x, std::uint32_t n) {
    if (n == 0) return x;
    if (n < 32) {
      c.c_ = (x >> (n - 1)) & 1;
      return x >> n;
    }
    c.c_ = n == 32 ? (x >> 31) : 0;
    return 0;
  }
  static std::uint32_t asr(Cpu& c, std::uint32_t x, std::uint32_t n) {
    if (n == 0) return x;
    if (n < 32) {
      c.c_ = (x >> (n - 1)) & 1;
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> n);
    }
    c.c_ = x >> 31;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31);
  }
  static std::uint32_t ror(Cpu& c, std::uint32_t x, std::uint32_t n) {
    if (n == 0) return x;
    const std::uint32_t r = std::rotr(x, static_cast<int>(n & 31));
    c.c_ = r >> 31;
    return r;
  }

  // Shift, add, subtract, move, compare
  // LSL/LSR/ASR by an immediate for the slot S (0..95: kind in bits 6:5, amount in 4:0); the
  // amount is in the slot bits, so each amount has its own case with the shift fixed.
  template <unsigned S>
  static R shift_imm(Cpu& c, std::uint16_t op) {
    static_assert(S < 96);
    constexpr unsigned kind = S >> 5, n = S & 31;
    const std::uint32_t x = c.r_[lo(op, 3)];
    std::uint32_t r;
    if constexpr (kind == 0) {  // LSL #0 is a move: carry unchanged
      if constexpr (n == 0) {
        r = x;
      } else {
        c.c_ = (x >> (32 - n)) & 1;
        r = x << n;
      }
    } else if constexpr (n == 0) {  // LSR/ASR #0 encode a shift by 32
      c.c_ = x >> 31;
      r = kind == 1 ? 0 : static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31);
    } else {
      c.c_ = (x >> (n - 1)) & 1;
      r = kind == 1 ? x >> n : static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> n);
    }
    c.r_[lo(op, 0)] = r;
    nz(c, r);
    return 1;
  }
  static R thumb16_LSL_imm(Cpu& c, std::uint16_t op) {
    const std::uint32_t r = lsl(c, c.r_[lo(op, 3)], (op >> 6) & 31);
    c.r_[lo(op, 0)] = r;
    nz(c, r);
    return 1;
  }
  static R thumb16_LSR_imm(Cpu& c, std::uint16_t op) {
    const std::uint32_t n = (op >> 6) & 31;
    const std::uint32_t r = lsr(c, c.r_[lo(op, 3)], n ? n : 32);
    c.r_[lo(op, 0)] = r;
    nz(c, r);
    return 1;
  }
  static R thumb16_ASR_imm(Cpu& c, std::uint16_t op) {
    const std::uint32_t n = (op >> 6) & 31;
    const std::uint32_t r = asr(c, c.r_[lo(op, 3)], n ? n : 32);
    c.r_[lo(op, 0)] = r;
    nz(c, r);
    return 1;
  }
  static R thumb16_ADD_reg_t1(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = add_f(c, c.r_[lo(op, 3)], c.r_[lo(op, 6)]);
    return 1;
  }
  static R thumb16_SUB_reg(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = sub_f(c, c.r_[lo(op, 3)], c.r_[lo(op, 6)]);
    return 1;
  }
  static R thumb16_ADD_imm_t1(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = add_f(c, c.r_[lo(op, 3)], lo(op, 6));
    return 1;
  }
  static R thumb16_SUB_imm_t1(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = sub_f(c, c.r_[lo(op, 3)], lo(op, 6));
    return 1;
  }
  static R thumb16_MOV_imm(Cpu& c, std::uint16_t op) {
    const std::uint32_t r = op & 0xFF;
    c.r_[lo(op, 8)] = r;
    nz(c, r);
    return 1;
  }
  static R thumb16_CMP_imm(Cpu& c, std::uint16_t op) {
    sub_f(c, c.r_[lo(op, 8)], op & 0xFFu);
    return 1;
  }
  static R thumb16_ADD_imm_t2(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 8)] = add_f(c, c.r_[lo(op, 8)], op & 0xFFu);
    return 1;
  }
  static R thumb16_SUB_imm_t2(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 8)] = sub_f(c, c.r_[lo(op, 8)], op & 0xFFu);
    return 1;
  }

  // Data processing (register)
  template <typename F>
  static R logic(Cpu& c, std::uint16_t op, F f) {
    std::uint32_t& d = c.r_[lo(op, 0)];
    d = f(d, c.r_[lo(op, 3)]);
    nz(c, d);
    return 1;
  }
  static R thumb16_AND_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a & b; });
  }
  static R thumb16_EOR_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a ^ b; });
  }
  static R thumb16_ORR_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a | b; });
  }
  static R thumb16_BIC_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a & ~b; });
  }
  static R thumb16_MVN_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t, std::uint32_t b) { return ~b; });
  }
  static R thumb16_MUL_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a * b; });
  }
  // Shift by register: only the bottom byte of Rm counts; C follows the shifter.
  template <std::uint32_t (*Shift)(Cpu&, std::uint32_t, std::uint32_t)>
  static R shift_reg(Cpu& c, std::uint16_t op) {
    std::uint32_t& d = c.r_[lo(op, 0)];
    d = Shift(c, d, c.r_[lo(op, 3)] & 0xFF);
    nz(c, d);
    return 1;
  }
  static R thumb16_LSL_reg(Cpu& c, std::uint16_t op) { return shift_reg<lsl>(c, op); }
  static R thumb16_LSR_reg(Cpu& c, std::uint16_t op) { return shift_reg<lsr>(c, op); }
  static R thumb16_ASR_reg(Cpu& c, std::uint16_t op) { return shift_reg<asr>(c, op); }
  static R thumb16_ROR_reg(Cpu& c, std::uint16_t op) { return shift_reg<ror>(c, op); }
  static R thumb16_ADC_reg(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = add_c(c, c.r_[lo(op, 0)], c.r_[lo(op, 3)], c.c_);
    return 1;
  }
  static R thumb16_SBC_reg(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = add_c(c, c.r_[lo(op, 0)], ~c.r_[lo(op, 3)], c.c_);
    return 1;
  }
  static R thumb16_TST_reg(Cpu& c, std::uint16_t op) {
    nz(c, c.r_[lo(op, 0)] & c.r_[lo(op, 3)]);
    return 1;
  }
  static R thumb16_RSB_imm(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = sub_f(c, 0, c.r_[lo(op, 3)]);
    return 1;
  }
  static R thumb16_CMP_reg_t1(Cpu& c, std::uint16_t op) {
    sub_f(c, c.r_[lo(op, 0)], c.r_[lo(op, 3)]);
    return 1;
  }
  static R thumb16_CMN_reg(Cpu& c, std::uint16_t op) {
    add_f(c, c.r_[lo(op, 0)], c.r_[lo(op, 3)]);
    return 1;
  }

  // Special data processing and branch-exchange
  static R write_hi(Cpu& c, unsigned d, std::uint32_t v) {
    if (d == 15) {
      c.pc_ = v & ~1u;
      return 3;
    }
    c.r_[d] = d == 13 ? (v & ~3u) : v;
    return 1;
  }
  static R thumb16_ADD_reg_t2(Cpu& c, std::uint16_t op) {
    const unsigned d = (op & 7) | ((op >> 4) & 8), m = (op >> 3) & 15;
    if (d == 15 && m == 15) return c.undefined(op);
    return write_hi(c, d, hi(c, d) + hi(c, m));
  }
  static R thumb16_CMP_reg_t2(Cpu& c, std::uint16_t op) {
    const unsigned n = (op & 7) | ((op >> 4) & 8), m = (op >> 3) & 15;
    if ((n < 8 && m < 8) || n == 15 || m == 15) return c.undefined(op);
    sub_f(c, c.r_[n], c.r_[m]);
    return 1;
  }
  static R thumb16_MOV_reg(Cpu& c, std::uint16_t op) {
    const unsigned d = (op & 7) | ((op >> 4) & 8), m = (op >> 3) & 15;
    return write_hi(c, d, hi(c, m));
  }
  static R thumb16_BX(Cpu& c, std::uint16_t op) {
    c.branch_write(hi(c, (op >> 3) & 15));
    return 3;
  }
  static R thumb16_BLX_reg(Cpu& c, std::uint16_t op) {
    const unsigned m = (op >> 3) & 15;
    if (m == 15) return c.undefined(op);
    const std::uint32_t target = c.r_[m];
    c.r_[14] = c.pc_ | 1;
    c.branch_write(target);
    return 3;
  }

  // Loads and stores. A fault leaves the destination register untouched.
  [[gnu::noinline, gnu::cold]] static R access_fault(Cpu& c, std::uint32_t addr, unsigned size,
                                                     bool store) {
    if (addr & (size - 1))
      return c.fault(std::string("unaligned ") + (size == 4 ? "word" : "halfword") +
                     (store ? " store" : " load") + " at " + hex(addr));
    return c.fault(store ? "store to unmapped or read-only address " + hex(addr)
                         : "load from unmapped address " + hex(addr));
  }
  static std::uint32_t ld(const std::uint8_t* p, unsigned size) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, size);  // little-endian host
    return v;
  }
  template <unsigned Size, bool Sign>
  static std::uint32_t extend(std::uint32_t v) {
    if constexpr (Sign && Size == 2)
      return static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
    if constexpr (Sign && Size == 1) return static_cast<std::uint32_t>(static_cast<std::int8_t>(v));
    return v;
  }
  // Devices, the alias and faults: out of line, so the memory fast path needs no stack frame.
  template <unsigned Size, bool Sign>
  [[gnu::noinline]] static R load_slow(Cpu& c, std::uint32_t addr, unsigned t) {
    std::uint32_t v = 0;
    bool ok = (addr & (Size - 1)) == 0;
    if constexpr (Size == 4)
      ok = ok && c.bus_.read32(addr, v);
    else if constexpr (Size == 2)
      ok = ok && c.bus_.read16(addr, v);
    else
      ok = c.bus_.read8(addr, v);
    if (!ok) return access_fault(c, addr, Size, false);
    c.r_[t] = extend<Size, Sign>(v);
    return 2;
  }
  template <unsigned Size>
  [[gnu::noinline]] static R store_slow(Cpu& c, std::uint32_t addr, std::uint32_t v) {
    bool ok = (addr & (Size - 1)) == 0;
    if constexpr (Size == 4)
      ok = ok && c.bus_.write32(addr, v);
    else if constexpr (Size == 2)
      ok = ok && c.bus_.write16(addr, v);
    else
      ok = c.bus_.write8(addr, v);
    if (!ok) return access_fault(c, addr, Size, true);
    return 2;
  }
  // Where an address is aligned by construction, the check is left out: a literal address
  // is (PC & ~3) + 4 * imm, and SP is always a multiple of 4 (every write to it masks or
  // moves it by whole words).
  enum class Hint { none, aligned_flash, aligned_sram };
  template <unsigned Size, bool Sign = false, Hint H = Hint::none>
  [[gnu::always_inline]] static R load(Cpu& c, std::uint32_t addr, unsigned t) {
    if constexpr (H == Hint::aligned_flash) {  // literal pools live in flash: look there first
      if (const std::uint32_t o = addr - Bus::kFlashBase; o < Bus::kFlashSize) [[likely]] {
        c.r_[t] = extend<Size, Sign>(ld(c.bus_.flash().data() + o, Size));
        return 2;
      }
      return load_slow<Size, Sign>(c, addr, t);
    }
    if ((H == Hint::aligned_sram || (addr & (Size - 1)) == 0)) [[likely]] {
      if (const std::uint32_t o = addr - Bus::kSramBase; o < Bus::kSramSize) {
        c.r_[t] = extend<Size, Sign>(ld(c.bus_.sram().data() + o, Size));
        return 2;
      }
      if (const std::uint32_t o = addr - Bus::kFlashBase; o < Bus::kFlashSize) {
        c.r_[t] = extend<Size, Sign>(ld(c.bus_.flash().data() + o, Size));
        return 2;
      }
    }
    return load_slow<Size, Sign>(c, addr, t);
  }
  template <unsigned Size, Hint H = Hint::none>
  [[gnu::always_inline]] static R store(Cpu& c, std::uint32_t addr, std::uint32_t v) {
    if ((H == Hint::aligned_sram || (addr & (Size - 1)) == 0)) [[likely]] {
      if (const std::uint32_t o = addr - Bus::kSramBase; o < Bus::kSramSize) {
        std::memcpy(c.bus_.sram().data() + o, &v, Size);
        return 2;
      }
    }
    return store_slow<Size>(c, addr, v);
  }
  static std::uint32_t reg_addr(const Cpu& c, std::uint16_t op) {
    return c.r_[lo(op, 3)] + c.r_[lo(op, 6)];
  }
  static R thumb16_LDR_lit(Cpu& c, std::uint16_t op) {
    return load<4, false, Hint::aligned_flash>(c, (pcval(c) & ~3u) + (op & 0xFFu) * 4, lo(op, 8));
  }
  static R thumb16_STR_reg(Cpu& c, std::uint16_t op) {
    return store<4>(c, reg_addr(c, op), c.r_[lo(op, 0)]);
  }
  static R thumb16_STRH_reg(Cpu& c, std::uint16_t op) {
    return store<2>(c, reg_addr(c, op), c.r_[lo(op, 0)]);
  }
  static R thumb16_STRB_reg(Cpu& c, std::uint16_t op) {
    return store<1>(c, reg_addr(c, op), c.r_[lo(op, 0)]);
  }
  static R thumb16_LDRSB_reg(Cpu& c, std::uint16_t op) {
    return load<1, true>(c, reg_addr(c, op), lo(op, 0));
  }
  static R thumb16_LDR_reg(Cpu& c, std::uint16_t op) {
    return load<4>(c, reg_addr(c, op), lo(op, 0));
  }
  static R thumb16_LDRH_reg(Cpu& c, std::uint16_t op) {
    return load<2>(c, reg_addr(c, op), lo(op, 0));
  }
  static R thumb16_LDRB_reg(Cpu& c, std::uint16_t op) {
    return load<1>(c, reg_addr(c, op), lo(op, 0));
  }
  static R thumb16_LDRSH_reg(Cpu& c, std::uint16_t op) {
    return load<2, true>(c, reg_addr(c, op), lo(op, 0));
  }
  static std::uint32_t imm5(std::uint16_t op) { return (op >> 6) & 31; }
  static R thumb16_STR_imm(Cpu& c, std::uint16_t op) {
    return store<4>(c, c.r_[lo(op, 3)] + imm5(op) * 4, c.r_[lo(op, 0)]);
  }
  static R thumb16_LDR_imm(Cpu& c, std::uint16_t op) {
    return load<4>(c, c.r_[lo(op, 3)] + imm5(op) * 4, lo(op, 0));
  }
  static R thumb16_STRB_imm(Cpu& c, std::uint16_t op) {
    return store<1>(c, c.r_[lo(op, 3)] + imm5(op), c.r_[lo(op, 0)]);
  }
  static R thumb16_LDRB_imm(Cpu& c, std::uint16_t op) {
    return load<1>(c, c.r_[lo(op, 3)] + imm5(op), lo(op, 0));
  }
  static R thumb16_STRH_imm(Cpu& c, std::uint16_t op) {
    return store<2>(c, c.r_[lo(op, 3)] + imm5(op) * 2, c.r_[lo(op, 0)]);
  }
  static R thumb16_LDRH_imm(Cpu& c, std::uint16_t op) {
    return load<2>(c, c.r_[lo(op, 3)] + imm5(op) * 2, lo(op, 0));
  }
  static R thumb16_STR_sp(Cpu& c, std::uint16_t op) {
    return store<4, Hint::aligned_sram>(c, c.r_[13] + (op & 0xFFu) * 4, c.r_[lo(op, 8)]);
  }
  static R thumb16_LDR_sp(Cpu& c, std::uint16_t op) {
    return load<4, false, Hint::aligned_sram>(c, c.r_[13] + (op & 0xFFu) * 4, lo(op, 8));
  }

  // Address generation and stack adjustment
  static R thumb16_ADR(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 8)] = (pcval(c) & ~3u) + (op & 0xFFu) * 4;
    return 1;
  }
  static R thumb16_ADD_sp_t1(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 8)] = c.r_[13] + (op & 0xFFu) * 4;
    return 1;
  }
  static R thumb16_ADD_sp_t2(Cpu& c, std::uint16_t op) {
    c.r_[13] += (op & 0x7Fu) * 4;
    return 1;
  }
  static R thumb16_SUB_sp(Cpu& c, std::uint16_t op) {
    c.r_[13] -= (op & 0x7Fu) * 4;
    return 1;
  }

  // Miscellaneous
  static R thumb16_SXTH(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = static_cast<std::uint32_t>(static_cast<std::int16_t>(c.r_[lo(op, 3)]));
    return 1;
  }
  static R thumb16_SXTB(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = static_cast<std::uint32_t>(static_cast<std::int8_t>(c.r_[lo(op, 3)]));
    return 1;
  }
  static R thumb16_UXTH(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = c.r_[lo(op, 3)] & 0xFFFF;
    return 1;
  }
  static R thumb16_UXTB(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = c.r_[lo(op, 3)] & 0xFF;
    return 1;
  }
  static R thumb16_REV(Cpu& c, std::uint16_t op) {
    c.r_[lo(op, 0)] = __builtin_bswap32(c.r_[lo(op, 3)]);
    return 1;
  }
  static R thumb16_REV16(Cpu& c, std::uint16_t op) {
    const std::uint32_t x = c.r_[lo(op, 3)];
    c.r_[lo(op, 0)] = ((x & 0x00FF00FF) << 8) | ((x >> 8) & 0x00FF00FF);
    return 1;
  }
  static R thumb16_REVSH(Cpu& c, std::uint16_t op) {
    const std::uint32_t x = c.r_[lo(op, 3)];
    c.r_[lo(op, 0)] = static_cast<std::uint32_t>(
        static_cast<std::int16_t>(((x & 0xFF) << 8) | ((x >> 8) & 0xFF)));
    return 1;
  }
  static R thumb16_CPS(Cpu& c, std::uint16_t op) {
    c.primask_ = op & 0x10;
    c.attention();
    return 1;
  }
  static unsigned bits8(unsigned x) { return kBitCount[x & 0xFF]; }
  static constexpr std::array<std::uint8_t, 256> kBitCount = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
      t[i] = static_cast<std::uint8_t>((i & 1) + (i >> 1 & 1) + (i >> 2 & 1) + (i >> 3 & 1) +
                                       (i >> 4 & 1) + (i >> 5 & 1) + (i >> 6 & 1) + (i >> 7 & 1));
    return t;
  }();
  // SRAM bytes for a whole multi-word transfer, nullptr when it is not all in SRAM.
  static std::uint8_t* sram_block(Cpu& c, std::uint32_t addr, unsigned bytes) {
    const std::uint32_t o = addr - Bus::kSramBase;
    return o <= Bus::kSramSize - bytes ? c.bus_.sram().data() + o : nullptr;
  }
  // Stores the listed registers (bit 14 = lr) upwards from addr; false after a fault. The
  // SRAM case is inline (PUSH is frequent); the rest out of line.
  [[gnu::always_inline]] static bool store_list(Cpu& c, std::uint32_t addr, std::uint32_t list,
                                                unsigned n) {
    if (std::uint8_t* p = sram_block(c, addr, 4 * n)) [[likely]] {
      for (std::uint32_t l = list; l; l &= l - 1, p += 4)
        std::memcpy(p, &c.r_[std::countr_zero(l)], 4);
      return true;
    }
    return store_list_slow(c, addr, list);
  }
  [[gnu::noinline]] static bool store_list_slow(Cpu& c, std::uint32_t addr, std::uint32_t list) {
    for (std::uint32_t l = list; l; l &= l - 1, addr += 4) {
      if (!c.bus_.write32(addr, c.r_[std::countr_zero(l)])) {
        c.fault("store to unmapped address " + hex(addr));
        return false;
      }
    }
    return true;
  }
  // Loads the listed words from addr into out[] (by register number); false after a fault,
  // so that nothing is committed.
  [[gnu::always_inline]] static bool load_list(Cpu& c, std::uint32_t addr, std::uint32_t list,
                                               unsigned n, std::uint32_t* out) {
    if (const std::uint8_t* p = sram_block(c, addr, 4 * n)) [[likely]] {
      for (std::uint32_t l = list; l; l &= l - 1, p += 4)
        std::memcpy(&out[std::countr_zero(l)], p, 4);
      return true;
    }
    return load_list_slow(c, addr, list, out);
  }
  [[gnu::noinline]] static bool load_list_slow(Cpu& c, std::uint32_t addr, std::uint32_t list,
                                               std::uint32_t* out) {
    for (std::uint32_t l = list; l; l &= l - 1, addr += 4) {
      if (!c.bus_.read32(addr, out[std::countr_zero(l)])) {
        c.fault("load from unmapped address " + hex(addr));
        return false;
      }
    }
    return true;
  }
  [[gnu::always_inline]] static R thumb16_PUSH(Cpu& c, std::uint16_t op) {  // frequent: keep inline
    const std::uint32_t list = (op & 0xFFu) | ((op & 0x100u) ? 1u << 14 : 0);
    if (list == 0) return c.undefined(op);
    const unsigned n = bits8(op) + ((op >> 8) & 1);
    const std::uint32_t base = c.r_[13] - 4 * n;
    if (base & 3) return c.fault("unaligned stack pointer " + hex(c.r_[13]) + " in push");
    if (!store_list(c, base, list, n)) return 0;
    c.r_[13] = base;
    return 1 + n;
  }
  [[gnu::always_inline]] static R thumb16_POP(Cpu& c, std::uint16_t op) {  // frequent: keep inline
    const std::uint32_t list = (op & 0xFFu) | ((op & 0x100u) ? 1u << 15 : 0);
    if (list == 0) return c.undefined(op);
    const std::uint32_t base = c.r_[13];
    if (base & 3) return c.fault("unaligned stack pointer " + hex(base) + " in pop");
    const unsigned n = bits8(op) + ((op >> 8) & 1);
    std::uint32_t v[16];
    if (!load_list(c, base, list, n, v)) return 0;
    for (std::uint32_t l = list & 0xFF; l; l &= l - 1)
      c.r_[std::countr_zero(l)] = v[std::countr_zero(l)];
    c.r_[13] = base + 4 * n;
    if (list & 0x8000) {
      c.branch_write(v[15]);
      return 3 + n;  // 4 + (registers other than PC)
    }
    return 1 + n;
  }
  static R thumb16_BKPT(Cpu& c, std::uint16_t op) {
    if (!c.bkpt_halts_) return c.fault("BKPT without a debugger");
    // Halts before it executes: no cycles, not counted (the loop counts it, so undo that).
    c.pc_ -= 2;
    --c.instructions_;
    c.do_stop(Stop::bkpt, "BKPT #" + std::to_string(op & 0xFF));
    return 0;
  }
  static R thumb16_HINT(Cpu& c, std::uint16_t op) {
    switch ((op >> 4) & 15) {
      case 2:  // WFE
        if (c.event_reg_) {
          c.event_reg_ = false;
        } else {
          c.sleeping_ = true;
          c.sleep_is_wfe_ = true;
          c.attention();
        }
        return 2;
      case 3:  // WFI
        c.sleeping_ = true;
        c.sleep_is_wfe_ = false;
        c.attention();
        return 2;
      case 4:  // SEV
        c.event_reg_ = true;
        return 1;
      default:
        return 1;  // NOP, YIELD and unallocated hints
    }
  }

  // Load/store multiple, branches, supervisor call
  static R thumb16_STM(Cpu& c, std::uint16_t op) {
    const unsigned rn = lo(op, 8);
    const std::uint32_t list = op & 0xFFu;
    if (list == 0) return c.undefined(op);
    const std::uint32_t base = c.r_[rn];
    if (base & 3) return c.fault("unaligned base " + hex(base) + " in stm");
    const unsigned n = bits8(op);
    if (!store_list(c, base, list, n)) return 0;
    c.r_[rn] = base + 4 * n;
    return 1 + n;
  }
  static R thumb16_LDM(Cpu& c, std::uint16_t op) {
    const unsigned rn = lo(op, 8);
    const std::uint32_t list = op & 0xFFu;
    if (list == 0) return c.undefined(op);
    const std::uint32_t base = c.r_[rn];
    if (base & 3) return c.fault("unaligned base " + hex(base) + " in ldm");
    const unsigned n = bits8(op);
    std::uint32_t v[16];
    if (!load_list(c, base, list, n, v)) return 0;
    for (std::uint32_t l = list; l; l &= l - 1) c.r_[std::countr_zero(l)] = v[std::countr_zero(l)];
    if (!(list >> rn & 1)) c.r_[rn] = base + 4 * n;
    return 1 + n;
  }
  static R thumb16_UDF(Cpu& c, std::uint16_t op) { return c.undefined(op); }
  static R thumb16_SVC(Cpu& c, std::uint16_t) {
    if (c.priority(kExcSvc) >= c.execution_priority())
      return c.fault("SVC at a priority that cannot be taken");
    c.cur_ = c.pc_ - 2;  // where a failed entry locks up
    c.take_exception(kExcSvc);
    return 0;  // the entry counted its own cycles
  }
  // Bit (N:Z:C:V) of entry cond says whether cond holds for those flags.
  static constexpr std::array<std::uint16_t, 16> kCondTable = [] {
    std::array<std::uint16_t, 16> t{};
    for (unsigned cond = 0; cond < 16; ++cond)
      for (unsigned f = 0; f < 16; ++f) {
        const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
        const bool r[16] = {z,    !z,      c,       !c,     n,      !n,           v,
                            !v,   c && !z, !c || z, n == v, n != v, !z && n == v, z || n != v,
                            true, true};
        if (r[cond]) t[cond] |= static_cast<std::uint16_t>(1u << f);
      }
    return t;
  }();
  // Condition `Cond` (0..13) for the given flags; checked against kCondTable below.
  template <unsigned Cond>
  static constexpr bool cond_holds(bool n, bool z, bool c, bool v) {
    static_assert(Cond < 14);
    if constexpr (Cond == 0) return z;
    if constexpr (Cond == 1) return !z;
    if constexpr (Cond == 2) return c;
    if constexpr (Cond == 3) return !c;
    if constexpr (Cond == 4) return n;
    if constexpr (Cond == 5) return !n;
    if constexpr (Cond == 6) return v;
    if constexpr (Cond == 7) return !v;
    if constexpr (Cond == 8) return c && !z;
    if constexpr (Cond == 9) return !c || z;
    if constexpr (Cond == 10) return n == v;
    if constexpr (Cond == 11) return n != v;
    if constexpr (Cond == 12) return !z && n == v;
    if constexpr (Cond == 13) return z || n != v;
  }
  template <unsigned Cond>
  static consteval bool cond_matches_table() {
    for (unsigned f = 0; f < 16; ++f)
      if (cond_holds<Cond>(f & 8, f & 4, f & 2, f & 1) != ((kCondTable[Cond] >> f & 1) != 0))
        return false;
    return true;
  }
  // B (cond) for one condition: the run loop has a case per condition, so each tests only the
  // flags it needs instead of assembling N:Z:C:V.
  template <unsigned Cond>
  static R b_cond(Cpu& c, std::uint16_t op) {
    static_assert(cond_matches_table<Cond>());
    if (!cond_holds<Cond>(c.nz_ >> 63, static_cast<std::uint32_t>(c.nz_) == 0, c.c_ != 0,
                          c.v_ != 0))
      return 1;
    c.pc_ = pcval(c) + static_cast<std::uint32_t>(static_cast<std::int8_t>(op & 0xFF) * 2);
    return 3;
  }
  // Any condition (the dispatch routes B (cond) to b_cond<>; this is its table-driven twin).
  static R thumb16_B_cond(Cpu& c, std::uint16_t op) {
    const unsigned flags = c.flag_n() << 3 | c.flag_z() << 2 | c.c_ << 1 | c.v_;
    if (!((kCondTable[(op >> 8) & 15] >> flags) & 1)) return 1;
    c.pc_ = pcval(c) + static_cast<std::uint32_t>(static_cast<std::int8_t>(op & 0xFF) * 2);
    return 3;
  }
  static R thumb16_B(Cpu& c, std::uint16_t op) {
    const std::int32_t off =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(op & 0x7FF) << 21) >> 20;
    c.pc_ = pcval(c) + static_cast<std::uint32_t>(off);
    return 3;
  }

  // 32-bit instructions (first halfword 11110...).
  static R thumb32(Cpu& c, std::uint16_t op) {
    const std::uint32_t cur = c.pc_ - 2;
    std::uint16_t op2 = 0;
    if (!c.bus_.fetch16(cur + 2, op2))
      return c.fault("instruction fetch from unmapped address " + hex(cur + 2));
    if ((op2 & 0xD000) == 0xD000) {  // BL
      const std::uint32_t s = (op >> 10) & 1, j1 = (op2 >> 13) & 1, j2 = (op2 >> 11) & 1;
      const std::uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
      const std::uint32_t imm =
          s << 24 | i1 << 23 | i2 << 22 | (op & 0x3FFu) << 12 | (op2 & 0x7FFu) << 1;
      const std::int32_t off = static_cast<std::int32_t>(imm << 7) >> 7;
      c.r_[14] = (cur + 4) | 1;
      c.pc_ = cur + 4 + static_cast<std::uint32_t>(off);
      return 4;
    }
    if ((op & 0xFFF0) == 0xF380 && (op2 & 0xFF00) == 0x8800)
      return msr(c, op & 15, op2 & 0xFF, op, op2);
    if (op == 0xF3EF && (op2 & 0xF000) == 0x8000)
      return mrs(c, (op2 >> 8) & 15, op2 & 0xFF, op, op2);
    if (op == 0xF3BF && (op2 & 0xFF00) == 0x8F00) {
      const unsigned kind = (op2 >> 4) & 15;
      if (kind == 4 || kind == 5 || kind == 6) {  // DSB, DMB, ISB
        c.pc_ = cur + 4;
        return 4;
      }
    }
    return undefined32(c, op, op2);
  }
  static R undefined32(Cpu& c, std::uint16_t op, std::uint16_t op2) {
    char b[48];
    std::snprintf(b, sizeof b, "undefined instruction 0x%04X 0x%04X", op, op2);
    return c.fault(b);
  }
  static R msr(Cpu& c, unsigned n, unsigned sysm, std::uint16_t op, std::uint16_t op2) {
    if (n == 13 || n == 15) return undefined32(c, op, op2);
    const std::uint32_t v = c.r_[n];
    switch (sysm) {
      case 0:
      case 1:
      case 2:
      case 3:  // APSR variants: flags only
        c.set_nz(v >> 31, v >> 30);
        c.c_ = v >> 29 & 1, c.v_ = v >> 28 & 1;
        break;
      case 5:
      case 6:
      case 7:
        break;  // IPSR/EPSR are not writable
      case 8:
        c.r_[13] = v & ~3u;
        break;
      case 9:
        break;  // PSP: unused here
      case 16:
        c.primask_ = v & 1;
        c.attention();
        break;
      case 20:
        break;  // CONTROL: thread mode stays privileged on MSP
      default:
        return undefined32(c, op, op2);
    }
    c.pc_ += 2;
    return 4;
  }
  static R mrs(Cpu& c, unsigned d, unsigned sysm, std::uint16_t op, std::uint16_t op2) {
    if (d == 13 || d == 15) return undefined32(c, op, op2);
    const std::uint32_t flags = c.flag_n() << 31 | c.flag_z() << 30 | c.c_ << 29 | c.v_ << 28;
    std::uint32_t v;
    switch (sysm) {
      case 0:
      case 2:
        v = flags;
        break;
      case 1:
      case 3:
        v = flags | c.ipsr_;
        break;
      case 5:
      case 7:
        v = c.ipsr_;
        break;
      case 6:
        v = 0;
        break;  // EPSR reads as zero
      case 8:
        v = c.r_[13];
        break;
      case 9:
        v = 0;
        break;
      case 16:
        v = c.primask_;
        break;
      case 20:
        v = 0;
        break;
      default:
        return undefined32(c, op, op2);
    }
    c.r_[d] = v;
    c.pc_ += 2;
    return 4;
  }
};

// ---------------------------------------------------------------------------------------------
// Dense dispatch: each top-ten-bit slot names a case of the run loop's switch, so the handlers
// are inlined into the loop. Entries with fixed low bits check them before running. B (cond)
// gets one case per condition (the condition lies in the slot bits), so that each case tests
// only the flags its condition needs.

namespace {

enum : std::uint8_t {
#define INST(id, name, pattern, format) kIdx_##id,
#include "cpu/thumb.inc"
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

void Cpu::run_until(Time limit) {
  limit_ = limit;
  base_time_ = sched_.now();
  base_cycles_ = cycles_;
  running_ = true;
  const std::uint8_t* const flash = bus_.flash().data();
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
    climit_ = left / period_ >= (~std::uint64_t{0} - cycles_)
                  ? ~std::uint64_t{0}
                  : cycles_ + div_up(left, period_);
    std::uint64_t executed = 0;  // folded into instructions_ after the loop
    // pc and the cycle count are locals, published to pc_ and cycles_ for the handler and read
    // back after it: the compiler forwards the stores on every path that calls nothing, so
    // from one instruction to the next they stay in registers instead of going through memory.
    std::uint32_t pc = pc_;
    std::uint64_t cyc = cycles_;
    while (cyc < climit_) {
      std::uint32_t op;  // the halfword, in 32 bits so that indexing needs no extension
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
      unsigned cost;
      switch (kCase[op >> 6]) {
#define INST(id, name, pattern, format)                                                       \
  case kIdx_##id:                                                                             \
    if constexpr (has_fixed_low_bits<kIdx_##id>()) {                                          \
      if ((op & decode::kEntries[kIdx_##id].p.mask) != decode::kEntries[kIdx_##id].p.value) { \
        cost = Exec::thumb16_UDF(*this, op);                                                  \
        break;                                                                                \
      }                                                                                       \
    }                                                                                         \
    cost = Exec::id(*this, op);                                                               \
    break;
#include "cpu/thumb.inc"
#undef INST
        // Case lists generated by macros, laid out by hand.
        // clang-format off
#define B_COND(n)                              \
  case kCaseBCond0 + n:                        \
    cost = Exec::b_cond<n>(*this, op);         \
    break;
        B_COND(0) B_COND(1) B_COND(2) B_COND(3) B_COND(4) B_COND(5) B_COND(6) B_COND(7)
        B_COND(8) B_COND(9) B_COND(10) B_COND(11) B_COND(12) B_COND(13)
#undef B_COND
#define SHIFT1(n)                            \
  case kCaseShift0 + n:                      \
    cost = Exec::shift_imm<n>(*this, op);    \
    break;
#define SHIFT4(n) SHIFT1(n) SHIFT1(n + 1) SHIFT1(n + 2) SHIFT1(n + 3)
#define SHIFT16(n) SHIFT4(n) SHIFT4(n + 4) SHIFT4(n + 8) SHIFT4(n + 12)
        SHIFT16(0) SHIFT16(16) SHIFT16(32) SHIFT16(48) SHIFT16(64) SHIFT16(80)
#undef SHIFT16
#undef SHIFT4
#undef SHIFT1
        default:
          __builtin_unreachable();  // kCase holds only the cases above
        // clang-format on
      }
      pc = pc_;
      cyc = cycles_ + cost;
      ++executed;
    }
    cycles_ = cyc;
    instructions_ += executed;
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
