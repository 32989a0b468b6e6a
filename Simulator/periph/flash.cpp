// FLASH interface model.
#include "periph/flash.h"

#include <array>

#include "periph/rcc.h"

namespace sim {
namespace {

// Models the FLASH interface registers: wait states and prefetch in ACR, the KEYR unlock of CR,
// and reports for programming requests that change nothing. before_write() drops CR writes while
// LOCK is set; other writes are stored by the base and then reach on_write(), which runs the key
// sequence or the ACR checks. The latency check joins the stored LATENCY with the clock from rcc_,
// so it has to run after a change to either one. The unlock progress, the report flag and the kept
// latency live outside the registers and are saved separately.
enum : int { kAcr, kKeyr, kOptkeyr, kSr, kCr, kAr, kObr, kWrpr };
constexpr std::uint32_t kLatencyMask = 0x7, kPrftbe = 1u << 4, kPrftbs = 1u << 5;
constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;
// CR: PG 0, PER 1, MER 2, OPTPG 4, OPTER 5, STRT 6, LOCK 7, OPTWRE 9, ERRIE 10, EOPIE 12,
// OBL_LAUNCH 13.
constexpr std::uint32_t kCrOps = 0x37, kStrt = 1u << 6, kLock = 1u << 7, kOblLaunch = 1u << 13;
// Entries follow the order of the enum above, because the same index picks the table entry and the
// stored value.
constexpr std::array<Reg, 8> kRegs{{
    {.offset = 0x00,
     .name = "ACR",
     .reset = kPrftbe | kPrftbs,
     .bits = kLatencyMask | kPrftbe | kPrftbs,
     .read_only = kPrftbs},
    {.offset = 0x04, .name = "KEYR", .bits = ~0u, .write_only = ~0u},
    {.offset = 0x08, .name = "OPTKEYR", .bits = ~0u, .write_only = ~0u},
    // BSY 0 (never busy: nothing is programmed), PGERR 2, WRPRTERR 4, EOP 5 (rc_w1).
    {.offset = 0x0C, .name = "SR", .bits = 0x35, .read_only = 0x1, .rc_w1 = 0x34},
    {.offset = 0x10, .name = "CR", .reset = kLock, .bits = 0x36F7, .write_only = kStrt},
    {.offset = 0x14, .name = "AR", .bits = ~0u},
    // Option bytes as loaded: level 0, user byte and data bytes erased.
    {.offset = 0x1C, .name = "OBR", .reset = 0xFFFF'FF00, .bits = ~0u, .read_only = ~0u},
    {.offset = 0x20, .name = "WRPR", .reset = ~0u, .bits = ~0u, .read_only = ~0u},
}};

}  // namespace

Flash::Flash(const Rcc& rcc, const Reporter& report) : RegisterDevice(kRegs, report), rcc_(rcc) {}

void Flash::reset() {
  reset_registers();
  // Has to follow reset_registers(), which would otherwise overwrite the kept latency with the ACR
  // reset value.
  if (kept_ws_) preset_latency(*kept_ws_);
  latency_reported_ = false;
  key_step_ = 0;
  key_barred_ = false;
}

unsigned Flash::wait_states() const {
  return value(0) & kLatencyMask;
}
bool Flash::prefetch_enabled() const {
  return value(0) & kPrftbe;
}

void Flash::preset_latency(unsigned ws) {
  // Changes only the three LATENCY bits and bypasses on_write(), so no check or report runs. A
  // larger number is cut to the field: 9 becomes 1.
  value(0) = (value(0) & ~kLatencyMask) | (ws & kLatencyMask);
}

void Flash::check_latency() {
  const bool bad = wait_states() == 0 && rcc_.sysclk_hz() > kZeroWaitMaxHz;
  if (bad && !latency_reported_)
    report(0x00, true,
           "SYSCLK " + std::to_string(rcc_.sysclk_hz()) +
               " Hz with LATENCY 0: flash reads fail above 24 MHz without a wait state");
  // The flag follows the condition, so it re-arms once the setting is good. At 48 MHz, LATENCY 0
  // reports once, LATENCY 1 clears the flag, and going back to 0 reports again.
  latency_reported_ = bad;
}

bool Flash::locked() const {
  return value(kCr) & kLock;
}

bool Flash::before_write(int idx, std::uint32_t offset) {
  if (idx != kCr || !locked()) return true;
  report(offset, true, "CR written while locked (KEYR sequence 0x45670123, 0xCDEF89AB); ignored");
  return false;
}

void Flash::on_write(int idx, std::uint32_t offset, const RegWrite& w) {
  std::uint32_t& v = value(idx);
  if (idx == kKeyr) {
    // Unlock: KEY1 then KEY2 while locked; any other word bars unlocking until reset.
    const bool next = !key_barred_ && locked() &&
                      ((key_step_ == 0 && w.word == kKey1) || (key_step_ == 1 && w.word == kKey2));
    // Once barred, later words land here silently. KEY1 sent twice is a wrong sequence too, since
    // step 1 accepts only KEY2.
    if (!next) {
      if (!key_barred_)
        report(offset, true, "KEYR: wrong key or sequence; CR stays locked until reset");
      key_barred_ = true;
      key_step_ = 0;
    } else if (++key_step_ == 2) {
      key_step_ = 0;
      value(kCr) &= ~kLock;
    }
    return;
  }
  if (idx == kOptkeyr) {
    report(offset, true, "not modelled: FLASH OPTKEYR write (option bytes stay as loaded)");
    return;
  }
  if (idx == kCr) {
    // STRT is write-only and never stored, so it must be looked for in the written word. The other
    // operation bits count only on a 0 to 1 change: setting PG reports, and writing CR again with
    // PG still set does not.
    if ((w.word & kStrt) || (v & kCrOps & ~w.old))
      report(offset, true, "not modelled: flash programming and erase; flash unchanged");
    if (v & kOblLaunch) report(offset, true, "not modelled: OBL_LAUNCH option byte reload");
    return;
  }
  if (idx != kAcr) return;
  if ((v & kLatencyMask) > 1)
    report(offset, true,
           "LATENCY " + std::to_string(v & kLatencyMask) + " is reserved on this part (0 or 1)");
  // The prefetch buffer status follows its enable.
  v = (v & kPrftbe) ? (v | kPrftbs) : (v & ~kPrftbs);
  // Runs after the new LATENCY is stored, so raising it to 1 clears the condition at once.
  check_latency();
}

void Flash::save_model(StateWriter& w) const {
  w.b(latency_reported_);
  w.b(kept_ws_.has_value());
  w.u32(kept_ws_.value_or(0));
  w.u32(key_step_);
  w.b(key_barred_);
}

void Flash::load_model(StateReader& r) {
  const bool reported = r.b(), kept = r.b();
  const std::uint32_t kept_ws = r.u32(), key_step = r.u32();
  const bool barred = r.b();
  // LATENCY has three bits, hence the limit of 7. save_model() writes 0 when no latency is kept,
  // so a number without its flag is refused.
  if (kept_ws > 7 || (!kept && kept_ws != 0) || key_step > 2)
    r.fail("latency or unlock step out of range");
  latency_reported_ = reported;
  kept_ws_ = kept ? std::optional<unsigned>(kept_ws) : std::nullopt;
  key_step_ = key_step;
  key_barred_ = barred;
}
}  // namespace sim
