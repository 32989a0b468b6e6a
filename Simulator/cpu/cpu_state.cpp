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

}  // namespace

// The idle detector's snapshot is dropped at the end of every run, so between runs all that
// decides its future is when it samples next, whether it is on, its retries and the loop head
// that copies SRAM: saved, a resumed run skips exactly the same iterations.
void Cpu::save(StateWriter& w) const {
  w.begin(kSection, kVersion);
  for (unsigned i = 0; i < 15; ++i) w.u32(r_[i]);
  w.u32(pc_);
  w.u32(cur_);
  w.u64(nz_);
  w.b(c_ != 0);
  w.b(v_ != 0);
  w.u32(ipsr_);
  w.u32(sp_other_);
  w.b(spsel_);
  w.b(primask_);
  w.b(event_reg_);
  w.b(sleeping_);
  w.b(sleep_is_wfe_);
  w.b(pending_thumb_fault_);

  w.u64(exc_.pending);
  w.u64(exc_.active);
  w.u32(exc_.enabled);
  w.u32(exc_.level);
  for (const std::uint8_t p : exc_.prio) w.u8(p);
  w.b(exc_check_);
  w.u32(entry_left_);
  w.u32(scr_);
  w.u64(period_);

  w.u64(cycles_);
  w.u64(instructions_);
  w.u64(skipped_cycles_);
  w.u64(skipped_instructions_);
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

  w.b(idle_detect_);
  w.u64(idle_sample_at_);
  w.u32(idle_retries_);
  w.u32(idle_sram_pc_);
  w.end();
}

// Everything is read and checked into a copy first: a damaged state leaves the core as it was.
void Cpu::load(StateReader& r) {
  struct Loaded {
    std::uint32_t r[15], pc, cur, ipsr, sp_other, entry_left, scr, idle_retries, idle_sram_pc;
    std::uint64_t nz, period, cycles, instructions, skipped_cycles, skipped_instructions;
    std::uint64_t fault_count, idle_sample_at;
    std::uint8_t c, v;
    bool spsel, primask, event, sleeping, sleep_is_wfe, thumb_fault, exc_check, device_touched;
    bool idle_detect;
    ExceptionState exc;
    Stop stop;
    StopEvent stop_event;
    FaultEvent last_fault;
    std::uint64_t entries[kNumExceptions];
  } s{};
  r.begin(kSection, kVersion);
  for (std::uint32_t& x : s.r) x = r.u32();
  s.pc = r.u32();
  s.cur = r.u32();
  s.nz = r.u64();
  s.c = r.b();
  s.v = r.b();
  s.ipsr = r.u32();
  s.sp_other = r.u32();
  s.spsel = r.b();
  s.primask = r.b();
  s.event = r.b();
  s.sleeping = r.b();
  s.sleep_is_wfe = r.b();
  s.thumb_fault = r.b();
  if (s.pc & 1) r.fail("pc " + hex(s.pc) + " is odd");
  if ((s.r[13] | s.sp_other) & 3)
    r.fail("stack pointer " + hex(s.r[13] & 3 ? s.r[13] : s.sp_other) + " not word-aligned");
  if (s.ipsr > 0x3F) r.fail("IPSR " + std::to_string(s.ipsr) + " out of range");

  s.exc.pending = r.u64();
  s.exc.active = r.u64();
  s.exc.enabled = r.u32();
  s.exc.level = r.u32();
  for (std::uint8_t& p : s.exc.prio) p = r.u8();
  if ((s.exc.pending | s.exc.active) & ~kExceptionBits)
    r.fail("pending or active bits outside exceptions 1.." + std::to_string(kNumExceptions - 1));
  for (unsigned e = 0; e < kNumExceptions; ++e)
    if (s.exc.prio[e] & (e <= kExcHardFault ? 0xFF : 0x3F))
      r.fail("priority " + std::to_string(s.exc.prio[e]) + " of exception " + std::to_string(e) +
             " not representable");
  s.exc_check = r.b();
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

  s.idle_detect = r.b();
  s.idle_sample_at = r.u64();
  s.idle_retries = r.u32();
  s.idle_sram_pc = r.u32();
  if (s.idle_retries > kIdleRetries)
    r.fail("idle detector with " + std::to_string(s.idle_retries) + " retries");
  r.end();

  std::copy(std::begin(s.r), std::end(s.r), r_);
  r_[15] = 0;
  pc_ = s.pc;
  cur_ = s.cur;
  nz_ = s.nz;
  c_ = s.c;
  v_ = s.v;
  ipsr_ = s.ipsr;
  sp_other_ = s.sp_other;
  spsel_ = s.spsel;
  primask_ = s.primask;
  event_reg_ = s.event;
  sleeping_ = s.sleeping;
  sleep_is_wfe_ = s.sleep_is_wfe;
  pending_thumb_fault_ = s.thumb_fault;
  exc_ = s.exc;
  exc_check_ = s.exc_check;
  entry_left_ = s.entry_left;
  scr_ = s.scr;
  period_ = s.period;  // SysTick's own state comes with the chip's: no listener call
  cycles_ = s.cycles;
  instructions_ = s.instructions;
  skipped_cycles_ = s.skipped_cycles;
  skipped_instructions_ = s.skipped_instructions;
  stop_ = s.stop;
  stop_event_ = std::move(s.stop_event);
  fault_count_ = s.fault_count;
  last_fault_ = std::move(s.last_fault);
  std::copy(std::begin(s.entries), std::end(s.entries), entries_);
  device_touched_ = s.device_touched;
  idle_detect_ = s.idle_detect && idle_skip_;
  idle_sample_at_ = s.idle_sample_at;
  idle_retries_ = s.idle_retries;
  idle_sram_pc_ = s.idle_sram_pc;

  snap_valid_ = false;
  at_breakpoint_ = false;
  climit_ = 0;
  decoded_stale_ = true;  // decoded again from this chip's flash at the next run
}

}  // namespace sim
