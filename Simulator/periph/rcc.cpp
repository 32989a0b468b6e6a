// RCC model.
#include "periph/rcc.h"

#include <array>

namespace sim {
namespace {

// Turns the clock registers into periods for the system clock, the buses, the timers and USART1,
// and tells listeners when a period or a clock enable changes. A write is first corrected to what
// the chip would accept and its ready flags are updated; then the switch status SWS follows SW if
// the chosen source is ready, and last the periods are derived and compared with the previous
// ones. That order matters because the periods depend on SWS and the ready flags, not on SW. The
// PLL alone becomes ready later, through a scheduled event that ends in the same two steps.
enum : int {
  kCr,
  kCfgr,
  kAhbenr,
  kApb2enr,
  kApb1enr,
  kCfgr2,
  kCfgr3,
  kCir,
  kApb2rstr,
  kApb1rstr,
  kBdcr,
  kCsr,
  kAhbrstr,
  kCr2,
};

constexpr std::uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHseon = 1u << 16, kHserdy = 1u << 17,
                        kPllon = 1u << 24, kPllrdy = 1u << 25;
constexpr std::uint32_t kSwMask = 0x3, kSwsMask = 0xC, kHpreMask = 0xF0, kPpreMask = 0x700,
                        kPllsrcMask = 0x18000, kPllxtpre = 1u << 17, kPllmulMask = 0x3C0000;
// The fields that on_write() freezes while the PLL is on or locked.
constexpr std::uint32_t kPllFields = kPllsrcMask | kPllxtpre | kPllmulMask;

// The enable bit behind each bus clock gate, in the order of Gate.
struct GateBit {
  Gate gate;
  int reg;
  unsigned bit;
};
// gate() uses the value of a Gate as the row number, so a new gate needs its row at the same
// position as in the enum.
constexpr GateBit kGateBits[] = {
    {Gate::GpioA, kAhbenr, 17},  {Gate::GpioB, kAhbenr, 18},   {Gate::GpioC, kAhbenr, 19},
    {Gate::GpioF, kAhbenr, 22},  {Gate::Syscfg, kApb2enr, 0},  {Gate::Usart1, kApb2enr, 14},
    {Gate::Tim6, kApb1enr, 4},   {Gate::Pwr, kApb1enr, 28},    {Gate::GpioD, kAhbenr, 20},
    {Gate::Dma, kAhbenr, 0},     {Gate::Crc, kAhbenr, 6},      {Gate::Adc, kApb2enr, 9},
    {Gate::Tim1, kApb2enr, 11},  {Gate::Spi1, kApb2enr, 12},   {Gate::Tim15, kApb2enr, 16},
    {Gate::Tim16, kApb2enr, 17}, {Gate::Tim17, kApb2enr, 18},  {Gate::Dbgmcu, kApb2enr, 22},
    {Gate::Tim3, kApb1enr, 1},   {Gate::Tim14, kApb1enr, 8},   {Gate::Wwdg, kApb1enr, 11},
    {Gate::Spi2, kApb1enr, 14},  {Gate::Usart2, kApb1enr, 17}, {Gate::I2c1, kApb1enr, 21},
    {Gate::I2c2, kApb1enr, 22},
};
constexpr bool gates_in_order() {
  for (std::size_t i = 0; i < std::size(kGateBits); ++i)
    if (static_cast<std::size_t>(kGateBits[i].gate) != i) return false;
  return true;
}
// A row out of place stops the build instead of gating a model with another block's enable bit.
static_assert(gates_in_order());

// The gate bits of one enable register.
constexpr std::uint32_t gate_bits(int reg) {
  // For AHBENR the bits 0, 6, 17 to 20 and 22 add up to 0x005E0041. The same masks define the
  // writable bits of the reset registers.
  std::uint32_t m = 0;
  for (const GateBit& g : kGateBits)
    if (g.reg == reg) m |= 1u << g.bit;
  return m;
}
// AHBENR also holds SRAM and FLITF, on at reset and not gating any model.
constexpr std::uint32_t kSramen = 1u << 2, kFlitfen = 1u << 4;

// The reset register of each enable register; AHBRSTR resets the GPIO ports only.
constexpr int kResetRegOf[] = {-1, -1, kAhbrstr, kApb2rstr, kApb1rstr};
// Bits 17 to 20 and 22, the ports A to D and F. Masking with them leaves the DMA and CRC bits out
// of AHBRSTR.
constexpr std::uint32_t kGpioBits = 0x005E'0000;
constexpr std::uint32_t kLsion = 1u << 0, kLsirdy = 1u << 1, kRmvf = 1u << 24,
                        kResetFlags = 0xFE00'0000, kPinrstf = 1u << 26, kPorrstf = 1u << 27,
                        kSftrstf = 1u << 28, kIwdgrstf = 1u << 29;
constexpr std::uint32_t kHsi14on = 1u << 0, kHsi14rdy = 1u << 1;

// Rows follow the index enum at the top, not the offsets: CIR at 0x08 is the eighth row. Adding or
// moving a row means changing both.
constexpr std::array<Reg, 14> kRegs{{
    {.offset = 0x00,
     .name = "CR",
     .reset = 0x00000083,
     .bits = 0x030F'FFFB | kHsirdy,
     .read_only = kHsirdy | 0xFF00 | kHserdy | kPllrdy},
    {.offset = 0x04,
     .name = "CFGR",
     .bits = kSwMask | kSwsMask | kHpreMask | kPpreMask | kPllFields,
     .read_only = kSwsMask},
    {.offset = 0x14,
     .name = "AHBENR",
     .reset = kSramen | kFlitfen,
     .bits = kSramen | kFlitfen | gate_bits(kAhbenr)},
    {.offset = 0x18, .name = "APB2ENR", .bits = gate_bits(kApb2enr)},
    {.offset = 0x1C, .name = "APB1ENR", .bits = gate_bits(kApb1enr)},
    {.offset = 0x2C, .name = "CFGR2", .bits = 0xF},
    {.offset = 0x30, .name = "CFGR3", .bits = 0x3},
    // No ready interrupt is raised here: the flags stay 0; enables stored, clears accepted.
    {.offset = 0x08,
     .name = "CIR",
     .bits = 0x00BF'3FBF,
     .read_only = 0xBF,
     .write_only = 0x00BF'0000},
    {.offset = 0x0C, .name = "APB2RSTR", .bits = gate_bits(kApb2enr)},
    {.offset = 0x10, .name = "APB1RSTR", .bits = gate_bits(kApb1enr)},
    // LSEON 0, LSERDY 1 (never: no 32 kHz crystal), LSEBYP 2, LSEDRV 4:3, RTCSEL 9:8,
    // RTCEN 15, BDRST 16.
    {.offset = 0x20, .name = "BDCR", .reset = 0x18, .bits = 0x1'831F, .read_only = 0x2},
    {.offset = 0x24,
     .name = "CSR",
     .reset = kPinrstf | kPorrstf,
     .bits = kLsion | kLsirdy | kRmvf | kResetFlags,
     .read_only = kLsirdy | kResetFlags,
     .write_only = kRmvf},
    {.offset = 0x28, .name = "AHBRSTR", .bits = gate_bits(kAhbenr) & kGpioBits},
    // HSI14ON 0, HSI14RDY 1 (follows HSI14ON), HSI14DIS 2, HSI14TRIM 7:3, HSI14CAL 15:8.
    {.offset = 0x34, .name = "CR2", .reset = 0x80, .bits = 0xFFFF, .read_only = 0xFF02},
}};

// Shift for each HPRE code. Codes below 8 do not divide, and there is no division by 32: code 11
// shifts by 4 (/16) and code 12 by 6 (/64).
constexpr unsigned kHpreShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr unsigned kPpreShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

constexpr Time kHsiPeriod = kTicksPerSecond / Rcc::kHsiHz;
constexpr std::uint32_t kPllMaxHz = 48'000'000;

// The field holds the factor less 2: 10 means x12. Codes 14 and 15 both mean x16.
unsigned pll_mul(std::uint32_t cfgr) {
  const unsigned f = (cfgr & kPllmulMask) >> 18;
  return f >= 14 ? 16 : f + 2;
}
// Looks at the upper of the two PLLSRC bits only, so 0x10000 and 0x18000 both count as HSE.
bool pll_from_hse(std::uint32_t cfgr) {
  return (cfgr & kPllsrcMask) >= 0x10000;
}

}  // namespace

Rcc::Rcc(Scheduler& sched, const Reporter& report) : RegisterDevice(kRegs, report), sched_(sched) {
  sched_.on(EventKind::PllLock, [this](Time, const Event&) { pll_locked(); });
  reset();
}

void Rcc::reset() {
  // A lock still pending from before the reset would otherwise raise PLLRDY in the fresh
  // registers.
  if (lock_event_) sched_.cancel(lock_event_);
  lock_event_ = 0;
  // Read before reset_registers() overwrites CSR: the reset flags outlive a reset until RMVF
  // clears them. While powered_ is false, the power-on flags are used instead.
  const std::uint32_t flags = powered_ ? value(kCsr) & kResetFlags : kPinrstf | kPorrstf;
  powered_ = true;
  reset_registers();
  value(kCsr) = (value(kCsr) & ~kResetFlags) | flags;
  // Applied on each reset, not just the first, so the chip keeps starting on the running PLL.
  if (pll_preset_) {
    value(kCr) |= kPllon | kPllrdy;
    // SW and SWS are both set to PLL, as if the switch had already happened. A factor of 12 gives
    // 10 << 18 | 0xA = 0x28000A.
    value(kCfgr) = (static_cast<std::uint32_t>(pll_preset_mul_ - 2) << 18) | 0x2 | 0x8;
    value(kCfgr2) = pll_preset_prediv_ - 1;
  }
  after_change();
}

bool Rcc::preset_pll_running(PllSource src, unsigned mul, unsigned prediv) {
  // The limits are those of the register fields: PLLMUL reaches x2 to x16, and the four bits of
  // CFGR2 hold 1 to 16 less 1. A refused setting changes nothing.
  if (src != PllSource::HsiDiv2 || mul < 2 || mul > 16 || prediv < 1 || prediv > 16) return false;
  pll_preset_ = true;
  pll_preset_mul_ = mul;
  pll_preset_prediv_ = prediv;
  reset();
  return true;
}

void Rcc::note_reset(ResetCause cause) {
  // Adds to the flags already there, so causes pile up until firmware writes RMVF. The pin flag is
  // set with either cause.
  value(kCsr) |= kPinrstf | (cause == ResetCause::Watchdog ? kIwdgrstf : kSftrstf);
}

std::uint32_t Rcc::reset_flags() const {
  return value(kCsr) & kResetFlags;
}

void Rcc::force_lsi_on() {
  // Writes the stored bits directly, bypassing on_write(); no derived clock depends on the LSI.
  value(kCsr) |= kLsion | kLsirdy;
}

ClockSource Rcc::system_source() const {
  // Decodes SWS, the source in use, rather than SW, the source asked for. The two differ while a
  // requested source is not ready.
  switch ((value(kCfgr) & kSwsMask) >> 2) {
    case 0:
      return ClockSource::Hsi;
    case 1:
      return ClockSource::Hse;
    case 2:
      return ClockSource::Pll;
    default:
      return ClockSource::None;
  }
}

ClockGate Rcc::gate(Gate g) const {
  const GateBit& b = kGateBits[static_cast<unsigned>(g)];
  return ClockGate(value(b.reg), 1u << b.bit);
}

// PLL output period; 0 when its input does not run (HSE: there is no crystal on the board).
Time Rcc::pll_period() const {
  const std::uint32_t cfgr = value(kCfgr);
  if (pll_from_hse(cfgr) || !(value(kCr) & kHsirdy)) return 0;
  // Halving the input doubles the period, and the factor divides it: x12 gives a sixth of the HSI
  // period.
  return 2 * kHsiPeriod / pll_mul(cfgr);  // HSI/2 x mul; exact for mul 2..16
}

Time Rcc::source_period(ClockSource s) const {
  const std::uint32_t cr = value(kCr);
  // A period of 0 stands for a stopped clock throughout; HSE falls into the default.
  switch (s) {
    case ClockSource::Hsi:
      return (cr & kHsirdy) ? kHsiPeriod : 0;
    case ClockSource::Pll:
      return (cr & kPllrdy) ? pll_period() : 0;
    default:
      return 0;
  }
}

void Rcc::update_sws() {
  std::uint32_t& cfgr = value(kCfgr);
  const std::uint32_t cr = value(kCr);
  const std::uint32_t sw = cfgr & kSwMask;
  const bool ready =
      (sw == 0 && (cr & kHsirdy)) || (sw == 1 && (cr & kHserdy)) || (sw == 2 && (cr & kPllrdy));
  // Without a ready source SWS keeps its old value and the chip stays on its old clock. If SW
  // selects the PLL before it has locked, pll_locked() completes the switch. SW = 3 is never
  // ready.
  if (ready) cfgr = (cfgr & ~kSwsMask) | (sw << 2);
}

Rcc::Clocks Rcc::derived_clocks() const {
  const std::uint32_t cfgr = value(kCfgr);
  const Time sys = source_period(system_source());
  // Dividing a clock lengthens its period, hence the left shift; a stopped clock stays 0 through
  // every step.
  const Time hclk = sys << kHpreShift[(cfgr & kHpreMask) >> 4];
  const unsigned ppre = kPpreShift[(cfgr & kPpreMask) >> 8];
  const Time pclk = hclk << ppre;
  // Timers run at twice the bus clock once PPRE divides. With PPRE code 4, pclk is two hclk
  // periods and the timer period is back to one.
  const Time tim = ppre ? pclk / 2 : pclk;
  Time usart = 0;
  switch (value(kCfgr3) & 0x3) {
    case 0:
      usart = pclk;
      break;
    case 1:
      usart = sys;
      break;
    case 2:
      usart = 0;
      break;  // LSE: no 32 kHz crystal on the board
    case 3:
      usart = source_period(ClockSource::Hsi);
      break;
  }
  return {sys, hclk, pclk, tim, usart};
}

void Rcc::after_change() {
  const auto [sys, hclk, pclk, tim, usart] = derived_clocks();
  const std::uint32_t en[3] = {value(kAhbenr), value(kApb2enr), value(kApb1enr)};
  // Compares the enable registers as well, since models also depend on their gates. A write that
  // alters none of these values calls no listener.
  const bool changed = sys != sysclk_ || hclk != hclk_ || pclk != pclk_ || tim != tim_kernel_ ||
                       usart != usart1_kernel_ || en[0] != enables_[0] || en[1] != enables_[1] ||
                       en[2] != enables_[2];
  // Stored before the listeners run, so that they see the new periods when they ask.
  sysclk_ = sys, hclk_ = hclk, pclk_ = pclk, tim_kernel_ = tim, usart1_kernel_ = usart;
  for (int i = 0; i < 3; ++i) enables_[i] = en[i];
  if (changed)
    for (auto& l : listeners_) l();
}

void Rcc::pll_locked() {
  // The event has fired; a handle left here would later be cancelled as if still pending.
  lock_event_ = 0;
  value(kCr) |= kPllrdy;
  update_sws();
  after_change();
}

void Rcc::on_write(int idx, std::uint32_t offset, const RegWrite& w) {
  // CR as before the write: only the CFGR and CFGR2 writes ask.
  const bool pll_active = value(kCr) & (kPllon | kPllrdy);
  // A reference to the stored register, already holding the new bits. The corrections below edit
  // it in place, with w.old as the value to compare with or return to.
  std::uint32_t& v = value(idx);

  if (idx == kCr) {
    const bool pll_sys = system_source() == ClockSource::Pll;
    // HSI is in use as the system clock or as the input of a PLL that was on before this write.
    const bool hsi_used =
        system_source() == ClockSource::Hsi || ((w.old & kPllon) && !pll_from_hse(value(kCfgr)));
    if (!(v & kHsion) && hsi_used) v |= kHsion;  // the chip keeps HSI on while it is in use
    v = (v & kHsion) ? (v | kHsirdy) : (v & ~kHsirdy);
    if ((v & kHseon) && !(w.old & kHseon))
      report(offset, true, "HSEON: the board has no crystal, HSERDY never rises");
    if ((w.old & kPllon) && !(v & kPllon)) {
      if (pll_sys) {
        // PLLRDY is left alone too, so the system clock runs on undisturbed.
        v |= kPllon;
        report(offset, true, "PLLON cleared while the PLL is the system clock; ignored");
      } else {
        // Ready flag and pending lock go together; otherwise the lock event would mark a
        // switched-off PLL as ready.
        v &= ~kPllrdy;
        if (lock_event_) sched_.cancel(lock_event_);
        lock_event_ = 0;
      }
    } else if (!(w.old & kPllon) && (v & kPllon)) {
      const std::uint32_t cfgr = value(kCfgr);
      if (pll_from_hse(cfgr)) {
        report(offset, true, "PLLON with HSE as PLL source: there is no HSE, no lock");
      } else {
        // Too high an output is only reported, and the PLL still locks at that rate.
        if (const std::uint32_t out = hz(pll_period()); out > kPllMaxHz)
          report(offset, true,
                 "PLL output " + std::to_string(out) + " Hz exceeds the 48 MHz maximum");
        // With the fault setting on, or without a running input, no event is scheduled and PLLRDY
        // stays 0.
        if (!pll_never_locks_ && pll_period() != 0)
          lock_event_ = sched_.after(kPllLockTime, EventKind::PllLock);
      }
    }
  } else if (idx == kCfgr) {
    if (pll_active && ((w.old ^ v) & kPllFields)) {
      // Only the PLL fields go back to their old value; SW and the prescalers from the same write
      // still take effect.
      v = (v & ~kPllFields) | (w.old & kPllFields);
      report(offset, true, "PLLSRC/PLLXTPRE/PLLMUL written while the PLL is on; ignored");
    }
    if ((v & kSwMask) == 3) report(offset, true, "SW = 11 selects no clock on this part");
    if ((v & kSwMask) == 1 && (w.old & kSwMask) != 1)
      report(offset, true, "SW selects HSE, which never runs on this board");
  } else if (idx == kCfgr2) {
    if (pll_active && (w.old ^ v)) {
      v = w.old;
      report(offset, true, "PREDIV written while the PLL is on; ignored");
    }
  } else if (idx == kCfgr3) {
    if ((v & 3) == 2) report(offset, true, "USART1SW selects LSE, which does not run");
  } else if (idx == kCsr) {
    // RMVF is write-only, so it is looked for in the written word and not in the stored value.
    if (w.word & kRmvf) v &= ~kResetFlags;
    v = (v & kLsion) ? (v | kLsirdy) : (v & ~kLsirdy);
  } else if (idx == kCr2) {
    v = (v & kHsi14on) ? (v | kHsi14rdy) : (v & ~kHsi14rdy);
  } else if (idx == kBdcr) {
    if ((v & 1) && !(w.old & 1))
      report(offset, true, "LSEON: the board has no 32 kHz crystal, LSERDY never rises");
  } else if (idx == kApb2rstr || idx == kApb1rstr || idx == kAhbrstr) {
    // Calls the block reset for each set bit of the stored value, so a write that leaves a bit set
    // resets that block again.
    for (const GateBit& g : kGateBits)
      if (kResetRegOf[g.reg] == idx && (v & (1u << g.bit)) && block_reset_) block_reset_(g.gate);
    return;  // no clock changed
  }
  update_sws();
  after_change();
}

// The fault settings, the PLL lock in progress and the derived clocks as they are: a load
// calls no listener (every clocked model loads its own view of its clock).
void Rcc::save_model(StateWriter& w) const {
  // load_model() reads the values in exactly this order and with these widths.
  w.b(pll_never_locks_);
  w.b(pll_preset_);
  w.u32(pll_preset_mul_);
  w.u32(pll_preset_prediv_);
  w.u64(lock_event_);
  for (const Time t : {sysclk_, hclk_, pclk_, tim_kernel_, usart1_kernel_}) w.u64(t);
  for (const std::uint32_t e : enables_) w.u32(e);
  w.b(powered_);
}

void Rcc::load_model(StateReader& r) {
  const bool never_locks = r.b(), preset = r.b();
  const std::uint32_t mul = r.u32(), prediv = r.u32();
  if (mul < 2 || mul > 16 || prediv < 1 || prediv > 16) r.fail("PLL preset out of range");
  const Scheduler::Handle lock_event = r.u64();
  Time clocks[5];
  for (Time& t : clocks) t = r.u64();
  std::uint32_t enables[3];
  for (std::uint32_t& e : enables) e = r.u32();
  const bool powered = r.b();
  // The periods follow from the registers loaded above.
  const Clocks d = derived_clocks();
  // Stored periods that disagree with the registers would make the next after_change() announce a
  // change that never happened. The check comes before any member is set.
  if (clocks[0] != d.sys || clocks[1] != d.hclk || clocks[2] != d.pclk || clocks[3] != d.tim ||
      clocks[4] != d.usart1)
    r.fail("clock periods that CR, CFGR and CFGR3 do not give");
  pll_never_locks_ = never_locks;
  pll_preset_ = preset;
  pll_preset_mul_ = mul;
  pll_preset_prediv_ = prediv;
  lock_event_ = lock_event;
  sysclk_ = clocks[0], hclk_ = clocks[1], pclk_ = clocks[2], tim_kernel_ = clocks[3],
  usart1_kernel_ = clocks[4];
  for (int i = 0; i < 3; ++i) enables_[i] = enables[i];
  powered_ = powered;
}
}  // namespace sim
