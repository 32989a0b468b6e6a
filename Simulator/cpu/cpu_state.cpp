// The core's state as data: save() writes one versioned section, load() checks it all first.
#include <string>

#include "cpu/cpu.h"
#include "soc/text.h"

namespace sim {

namespace {

constexpr const char* kSection = "cpu";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kMaxText = 1u << 16;  // a stop or fault message, a disassembly
// Exception numbers 1..47 only: bit 0 is thread mode, never pending or active.
constexpr std::uint64_t kExceptionBits = ((std::uint64_t{1} << kNumExceptions) - 1) & ~1ull;

void save_registers(StateWriter& w, const Registers& regs) {
  for (unsigned i = 0; i < 15; ++i) w.u32(regs.r[i]);
  w.u32(regs.pc);
  w.u64(regs.nz);
  w.b(regs.c != 0);
  w.b(regs.v != 0);
  w.u32(regs.ipsr);
  w.u32(regs.sp_other);
  w.b(regs.spsel);
  w.b(regs.primask);
  w.b(regs.event);
  w.b(regs.thumb_fault);
}

Registers load_registers(StateReader& r) {
  Registers regs;
  for (unsigned i = 0; i < 15; ++i) regs.r[i] = r.u32();
  regs.pc = r.u32();
  regs.nz = r.u64();
  regs.c = r.b();
  regs.v = r.b();
  regs.ipsr = r.u32();
  regs.sp_other = r.u32();
  regs.spsel = r.b();
  regs.primask = r.b();
  regs.event = r.b();
  regs.thumb_fault = r.b();
  if (regs.pc & 1) r.fail("pc " + hex(regs.pc) + " is odd");
  const std::uint32_t sp = regs.r[13] & 3 ? regs.r[13] : regs.sp_other;
  if (sp & 3) r.fail("stack pointer " + hex(sp) + " not word-aligned");
  if (regs.ipsr > 0x3F) r.fail("IPSR " + std::to_string(regs.ipsr) + " out of range");
  return regs;
}

void save_exceptions(StateWriter& w, const ExceptionState& exc) {
  w.u64(exc.pending);
  w.u64(exc.active);
  w.u32(exc.enabled);
  w.u32(exc.level);
  for (const std::uint8_t p : exc.prio) w.u8(p);
}

ExceptionState load_exceptions(StateReader& r) {
  ExceptionState exc;
  exc.pending = r.u64();
  exc.active = r.u64();
  exc.enabled = r.u32();
  exc.level = r.u32();
  for (std::uint8_t& p : exc.prio) p = r.u8();
  if ((exc.pending | exc.active) & ~kExceptionBits)
    r.fail("pending or active bits outside exceptions 1.." + std::to_string(kNumExceptions - 1));
  for (unsigned e = 0; e < kNumExceptions; ++e)
    if (exc.prio[e] & (e <= kExcHardFault ? 0xFF : 0x3F))
      r.fail("priority " + std::to_string(exc.prio[e]) + " of exception " + std::to_string(e) +
             " not representable");
  return exc;
}

}  // namespace

// Machine configuration is not state: bkpt_halts, idle skipping on or off, the observers and
// handlers, and the debugger's breakpoints stay as the loading chip has them. The decoded blocks
// are a cache. The idle detector's snapshot is dropped at the end of every run, so between runs
// all that decides its future is its schedule (when it samples next, whether it is on, its
// retries, the loop head that copies SRAM): saved, a resumed run skips exactly the same
// iterations as the saved core would have.
void Cpu::save(StateWriter& w) const {
  w.begin(kSection, kVersion);
  save_registers(w, regs_);
  w.u32(insn_addr_);
  w.b(sleeping_);
  w.b(sleep_is_wfe_);

  save_exceptions(w, exceptions_);
  w.b(recheck_exceptions_);
  w.u32(entry_cycles_left_);
  w.u32(scr_);
  w.u64(cycle_period_);

  w.u64(cycles_);
  w.u64(instructions_);
  w.u64(idle_.skipped_cycles());
  w.u64(idle_.skipped_instructions());
  w.e(stop_);
  w.e(stop_event_.reason);
  w.u32(stop_event_.pc);
  w.str(stop_event_.message);
  w.u32(stop_event_.exception);
  w.str(stop_event_.disasm);
  w.u64(fault_count_);
  w.u32(last_fault_.pc);
  w.str(last_fault_.reason);
  w.str(last_fault_.disasm);
  for (const std::uint64_t n : entries_) w.u64(n);
  w.b(device_touched_);

  const IdleDetector::Schedule& idle = idle_.schedule();
  w.b(idle.detecting);
  w.u64(idle.sample_at);
  w.u32(idle.retries);
  w.u32(idle.sram_pc);
  w.end();
}

// Everything is read and checked into a copy first: a damaged state leaves the core as it was.
void Cpu::load(StateReader& r) {
  struct Loaded {
    Registers regs;
    std::uint32_t insn_addr, entry_left, scr;
    std::uint64_t period, cycles, instructions, skipped_cycles, skipped_instructions, fault_count;
    bool sleeping, sleep_is_wfe, recheck, device_touched;
    ExceptionState exc;
    Stop stop;
    StopEvent stop_event;
    FaultEvent last_fault;
    std::uint64_t entries[kNumExceptions];
    IdleDetector::Schedule idle;
  } s{};
  r.begin(kSection, kVersion);
  s.regs = load_registers(r);
  s.insn_addr = r.u32();
  s.sleeping = r.b();
  s.sleep_is_wfe = r.b();

  s.exc = load_exceptions(r);
  s.recheck = r.b();
  s.entry_left = r.u32();
  s.scr = r.u32();
  s.period = r.u64();
  if (s.entry_left > kExceptionEntryCycles)
    r.fail("exception entry with " + std::to_string(s.entry_left) + " cycles left");
  if (s.scr & ~0x16u) r.fail("SCR " + hex(s.scr) + " has reserved bits set");
  if (s.period == 0) r.fail("cycle period 0");

  s.cycles = r.u64();
  s.instructions = r.u64();
  s.skipped_cycles = r.u64();
  s.skipped_instructions = r.u64();
  s.stop = r.e(Stop::exit);
  s.stop_event.reason = r.e(Stop::exit);
  s.stop_event.pc = r.u32();
  s.stop_event.message = r.str(kMaxText);
  s.stop_event.exception = r.u32();
  s.stop_event.disasm = r.str(kMaxText);
  s.fault_count = r.u64();
  s.last_fault.pc = r.u32();
  s.last_fault.reason = r.str(kMaxText);
  s.last_fault.disasm = r.str(kMaxText);
  for (std::uint64_t& n : s.entries) n = r.u64();
  s.device_touched = r.b();
  if (s.skipped_cycles > s.cycles || s.skipped_instructions > s.instructions)
    r.fail("more cycles or instructions skipped than counted");

  s.idle.detecting = r.b();
  s.idle.sample_at = r.u64();
  s.idle.retries = r.u32();
  s.idle.sram_pc = r.u32();
  if (s.idle.retries > IdleDetector::kRetries)
    r.fail("idle detector with " + std::to_string(s.idle.retries) + " retries");
  r.end();

  regs_ = s.regs;
  insn_addr_ = s.insn_addr;
  sleeping_ = s.sleeping;
  sleep_is_wfe_ = s.sleep_is_wfe;
  exceptions_ = s.exc;
  recheck_exceptions_ = s.recheck;
  entry_cycles_left_ = s.entry_left;
  scr_ = s.scr;
  cycle_period_ = s.period;  // SysTick's own state comes with the chip's: no listener call
  cycles_ = s.cycles;
  instructions_ = s.instructions;
  stop_ = s.stop;
  stop_event_ = std::move(s.stop_event);
  fault_count_ = s.fault_count;
  last_fault_ = std::move(s.last_fault);
  std::copy(std::begin(s.entries), std::end(s.entries), entries_);
  device_touched_ = s.device_touched;
  idle_.restore(s.idle, s.skipped_cycles, s.skipped_instructions);

  at_breakpoint_ = false;
  cycle_limit_ = 0;
  decoded_.mark_stale();  // decoded again from this chip's flash at the next run
}

}  // namespace sim
