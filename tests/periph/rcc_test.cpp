// RCC, FLASH and SYSCFG: reset values, PLL lock, clock switch, derived clocks, fault modes.
#include <tuple>

#include "fixture.h"

namespace sim::test {
namespace {

// Exercises the clock, flash latency and memory remap registers through simulated bus accesses,
// then checks readback, derived frequencies and reported problems. A register write may take
// effect at once, wait for a condition or be refused, and the tests tell these apart by reading
// back before and after advancing time. Time moves only through run_for or a helper that uses it,
// so status that rises after a delay needs an explicit step. Most clock tests work by hand or
// through bring_up_clocks, starting from HSI at 8 MHz.
class Rcc : public PeriphTest {};
class Flash : public PeriphTest {};
class Syscfg : public PeriphTest {};

TEST_F(Rcc, ResetValuesAndClocks) {
  const std::pair<std::uint32_t, std::uint32_t> resets[] = {
      {reg::kRccCr, 0x83},   {reg::kRccCfgr, 0},  {reg::kRccAhbenr, 0x14}, {reg::kRccApb2enr, 0},
      {reg::kRccApb1enr, 0}, {reg::kRccCfgr2, 0}, {reg::kRccCfgr3, 0},     {reg::kFlashAcr, 0x30},
  };
  for (auto [addr, value] : resets) EXPECT_EQ(rd(addr), value) << std::hex << addr;
  const auto& r = p.rcc();
  EXPECT_EQ(r.sysclk_hz(), 8'000'000u);
  EXPECT_EQ(r.pclk_hz(), 8'000'000u);
  EXPECT_EQ(r.tim_kernel_hz(), 8'000'000u);  // APB /1: the timer runs at PCLK
  EXPECT_EQ(r.usart1_kernel_hz(), 8'000'000u);
  EXPECT_EQ(r.hclk_period(), kTicksPerSecond / 8'000'000);
  EXPECT_TRUE(problems.empty());
}

TEST_F(Rcc, PllReadyRisesAfterLockTimeAndSwitchWaitsForIt) {
  // The multiplier field holds 10, which means x12. HSI is halved before the PLL, so the result is
  // 8 MHz / 2 x 12 = 48 MHz.
  modify(reg::kRccCfgr, 0, 0x00280000);
  modify(reg::kRccCr, 0, 1u << 24);
  modify(reg::kRccCfgr, 0x3, 0x2);  // SW = PLL before the PLL is ready
  EXPECT_EQ(rd(reg::kRccCfgr) & 0xC, 0u) << "SWS must stay HSI until PLLRDY";
  EXPECT_EQ(p.rcc().sysclk_hz(), 8'000'000u);
  // Stopping one tick short and then stepping a single tick pins the lock to its exact time. The
  // pending SW request then completes without a second write, so SWS reads PLL in the same tick.
  run_for(sim::Rcc::kPllLockTime - 1);
  EXPECT_EQ(rd(reg::kRccCr) & (1u << 25), 0u);
  run_for(1);
  EXPECT_NE(rd(reg::kRccCr) & (1u << 25), 0u);
  EXPECT_EQ(rd(reg::kRccCfgr) & 0xC, 0x8u);
  EXPECT_EQ(p.rcc().sysclk_hz(), 48'000'000u);
}

// The APB divider is /16, giving 48 / 16 = 3 MHz. The timer kernel runs at twice PCLK whenever
// that divider is not 1, hence 6 MHz, while USART1 follows PCLK by default.
TEST_F(Rcc, FirmwareClockTree) {
  int changes = 0;
  p.on_clock_change([&] { ++changes; });
  ASSERT_TRUE(bring_up_clocks());
  const auto& r = p.rcc();
  EXPECT_EQ(r.sysclk_hz(), 48'000'000u);
  EXPECT_EQ(r.hclk_hz(), 48'000'000u);
  EXPECT_EQ(r.pclk_hz(), 3'000'000u);
  EXPECT_EQ(r.tim_kernel_hz(), 6'000'000u);
  EXPECT_EQ(r.usart1_kernel_hz(), 3'000'000u);
  // Exact periods: whole ticks, no rounding.
  EXPECT_EQ(r.hclk_period() * 48'000'000, kTicksPerSecond);
  EXPECT_EQ(r.pclk_period() * 3'000'000, kTicksPerSecond);
  EXPECT_EQ(r.tim_kernel_period() * 6'000'000, kTicksPerSecond);
  EXPECT_EQ(p.flash().wait_states(), 1u);
  // Only a lower bound is checked, so the number of notifications during bring-up may vary with
  // its steps.
  EXPECT_GT(changes, 0);
  EXPECT_TRUE(problems.empty()) << problems.front().what;
}

TEST_F(Rcc, PllThatNeverLocksLeavesHsiWithSlowBus) {
  p.set_pll_never_locks(true);
  // Bring-up fails but leaves the APB divider at /16, so the buses run from HSI: 8 MHz / 16 = 500
  // kHz, doubled to 1 MHz for the timer.
  EXPECT_FALSE(bring_up_clocks());
  modify(reg::kRccCfgr, 0x3, 0x2);  // a careless switch is ignored too
  EXPECT_EQ(rd(reg::kRccCr) & (1u << 25), 0u);
  EXPECT_EQ(rd(reg::kRccCfgr) & 0xC, 0u);
  const auto& r = p.rcc();
  EXPECT_EQ(r.sysclk_hz(), 8'000'000u);
  EXPECT_EQ(r.pclk_hz(), 500'000u);
  EXPECT_EQ(r.tim_kernel_hz(), 1'000'000u);
  EXPECT_EQ(r.usart1_kernel_hz(), 500'000u);
}

TEST_F(Rcc, PllConfigurationFrozenWhileOn) {
  modify(reg::kRccCfgr, 0, 0x00280000);
  modify(reg::kRccCr, 0, 1u << 24);
  // The refused write must leave the old multiplier in the field and also produce a report;
  // checking both catches a silent drop as well as a partial update.
  modify(reg::kRccCfgr, 0x3C0000, 0x00100000);  // x6 while on
  EXPECT_EQ(rd(reg::kRccCfgr) & 0x3C0000, 0x00280000u);
  EXPECT_TRUE(reported("RCC", "PLLMUL"));
  wr(reg::kRccCfgr2, 1);
  EXPECT_EQ(rd(reg::kRccCfgr2), 0u);
  EXPECT_TRUE(reported("RCC", "PREDIV"));
  run_for(sim::Rcc::kPllLockTime);
  // Turning the PLL off is accepted here because SW still selects HSI. The next test covers the
  // refusal when the PLL feeds SYSCLK.
  modify(reg::kRccCr, 1u << 24, 0);  // off again: PLLRDY falls, fields writable
  EXPECT_EQ(rd(reg::kRccCr) & (3u << 24), 0u);
  modify(reg::kRccCfgr, 0x3C0000, 0x00100000);
  EXPECT_EQ(rd(reg::kRccCfgr) & 0x3C0000, 0x00100000u);
}

TEST_F(Rcc, PllStaysOnWhileItIsTheSystemClock) {
  ASSERT_TRUE(bring_up_clocks());
  modify(reg::kRccCr, 1u << 24, 0);
  // Both PLLON and PLLRDY must survive the write, since losing either would leave the core without
  // its clock source.
  EXPECT_EQ(rd(reg::kRccCr) & (3u << 24), 3u << 24);
  EXPECT_EQ(p.rcc().sysclk_hz(), 48'000'000u);
  EXPECT_TRUE(reported("RCC", "PLLON cleared"));
}

TEST_F(Rcc, PresetPllRunningSurvivesReset) {
  ASSERT_TRUE(p.preset_pll_running(PllSource::HsiDiv2, 12, 1));
  // The preset shows in the registers after a reset, so each preset is followed by one. It also
  // sets the wait states: 4 MHz x 12 = 48 MHz needs one, 4 MHz x 4 = 16 MHz needs none.
  p.reset();
  EXPECT_EQ(rd(reg::kRccCr) & (3u << 24), 3u << 24);
  EXPECT_EQ(rd(reg::kRccCfgr), 0x0028000Au);  // PLLMUL x12, SWS = SW = PLL
  EXPECT_EQ(p.rcc().sysclk_hz(), 48'000'000u);
  EXPECT_EQ(p.flash().wait_states(), 1u);
  EXPECT_TRUE(problems.empty());
  ASSERT_TRUE(p.preset_pll_running(PllSource::HsiDiv2, 4, 1));
  p.reset();
  EXPECT_EQ(p.rcc().sysclk_hz(), 16'000'000u);
  EXPECT_EQ(p.flash().wait_states(), 0u);

  // Each row breaks one condition: a source this board lacks, a multiplier below 2, a multiplier
  // above 16, and a predivider of zero.
  const std::tuple<PllSource, unsigned, unsigned> impossible[] = {{PllSource::HsePrediv, 12, 1},
                                                                  {PllSource::HsiDiv2, 1, 1},
                                                                  {PllSource::HsiDiv2, 17, 1},
                                                                  {PllSource::HsiDiv2, 12, 0}};
  for (auto [src, mul, prediv] : impossible)
    EXPECT_FALSE(p.preset_pll_running(src, mul, prediv)) << mul << " " << prediv;
}

// HPRE and PPRE encodings against the divided clocks, starting from HSI 8 MHz.
TEST_F(Rcc, PrescalerEncodings) {
  struct Case {
    std::uint32_t hpre, ppre, hclk, pclk, tim;
  };
  // HPRE below 8 and PPRE below 4 mean no division. HPRE 0xB is /16 and PPRE 4 is /2: 8 MHz
  // becomes 500 kHz, then 250 kHz, and the timer doubles that to 500 kHz. HPRE skips /32, so 0xC
  // is /64 and gives 125 kHz.
  const Case cases[] = {
      {0x0, 0x0, 8'000'000, 8'000'000, 8'000'000}, {0x7, 0x3, 8'000'000, 8'000'000, 8'000'000},
      {0x8, 0x0, 4'000'000, 4'000'000, 4'000'000}, {0xB, 0x4, 500'000, 250'000, 500'000},
      {0xC, 0x0, 125'000, 125'000, 125'000},       {0xF, 0x0, 15'625, 15'625, 15'625},
      {0x0, 0x5, 8'000'000, 2'000'000, 4'000'000}, {0x0, 0x7, 8'000'000, 500'000, 1'000'000},
  };
  for (const Case& c : cases) {
    // The mask covers both prescaler fields, so no case inherits a divider from the one before it.
    modify(reg::kRccCfgr, 0x7F0, (c.hpre << 4) | (c.ppre << 8));
    EXPECT_EQ(p.rcc().hclk_hz(), c.hclk) << c.hpre << "/" << c.ppre;
    EXPECT_EQ(p.rcc().pclk_hz(), c.pclk) << c.hpre << "/" << c.ppre;
    EXPECT_EQ(p.rcc().tim_kernel_hz(), c.tim) << c.hpre << "/" << c.ppre;
  }
}

TEST_F(Rcc, Usart1KernelClockSelection) {
  ASSERT_TRUE(bring_up_clocks());
  // The selector values are PCLK, SYSCLK, LSE and HSI for 0 to 3. LSE does not run here, so
  // selecting it yields 0 Hz and a report.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 3'000'000}, {1, 48'000'000}, {3, 8'000'000}, {2, 0}};
  for (auto [sel, hz] : cases) {
    wr(reg::kRccCfgr3, sel);
    EXPECT_EQ(p.rcc().usart1_kernel_hz(), hz) << sel;
  }
  EXPECT_TRUE(reported("RCC", "LSE"));
}

TEST_F(Rcc, ListenerFiresOnlyOnChangeAndGatesFollowEnables) {
  int changes = 0;
  p.on_clock_change([&] { ++changes; });
  // Writing back the value already held must not notify, or listeners would recompute their timing
  // for nothing.
  wr(reg::kRccCfgr, rd(reg::kRccCfgr));
  wr(reg::kRccCfgr3, 0);
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(p.rcc().enabled(Gate::Tim6));
  enable(reg::kRccApb1enr, 4);
  // Opening a gate counts as a clock change even though no frequency moves, because a gated
  // peripheral starts or stops with it.
  EXPECT_EQ(changes, 1);
  const std::tuple<std::uint32_t, unsigned, Gate> gates[] = {
      {reg::kRccAhbenr, 17, Gate::GpioA},  {reg::kRccAhbenr, 18, Gate::GpioB},
      {reg::kRccAhbenr, 19, Gate::GpioC},  {reg::kRccAhbenr, 22, Gate::GpioF},
      {reg::kRccApb2enr, 0, Gate::Syscfg}, {reg::kRccApb2enr, 14, Gate::Usart1},
      {reg::kRccApb1enr, 28, Gate::Pwr}};
  for (auto [addr, bit, gate] : gates) {
    // Checking the gate just before its own enable also proves that the earlier rows did not open
    // it.
    EXPECT_FALSE(p.rcc().enabled(gate)) << bit;
    enable(addr, bit);
    EXPECT_TRUE(p.rcc().enabled(gate)) << bit;
  }
}

TEST_F(Rcc, NoHseOnTheBoard) {
  modify(reg::kRccCr, 0, 1u << 16);
  run_for(10 * kTicksPerMs);
  EXPECT_EQ(rd(reg::kRccCr) & (1u << 17), 0u) << "HSERDY never rises";
  modify(reg::kRccCfgr, 0x3, 0x1);
  EXPECT_EQ(rd(reg::kRccCfgr) & 0xC, 0u);
  // SW goes back to HSI first, so the PLL part of the test does not run with an HSE request still
  // pending.
  modify(reg::kRccCfgr, 0x3, 0x0);
  modify(reg::kRccCfgr, 0x18000, 0x10000);  // PLL from HSE: never locks either
  modify(reg::kRccCr, 0, 1u << 24);
  run_for(10 * kTicksPerMs);
  EXPECT_EQ(rd(reg::kRccCr) & (1u << 25), 0u);
  EXPECT_EQ(p.rcc().sysclk_hz(), 8'000'000u);
  EXPECT_TRUE(reported("RCC", "HSEON"));
  EXPECT_TRUE(reported("RCC", "SW selects HSE"));
  EXPECT_TRUE(reported("RCC", "HSE as PLL source"));
}

TEST_F(Rcc, ReadOnlyBitsAndUnknownOffsets) {
  wr(reg::kRccCr, 0x83 & ~0x2u);  // try to clear HSIRDY: read-only, HSI stays
  EXPECT_EQ(rd(reg::kRccCr), 0x83u);
  wr(reg::kRccCfgr, 0xC);  // SWS is read-only
  EXPECT_EQ(rd(reg::kRccCfgr), 0u);
  // Writes to read-only bits are ignored silently, unlike the unknown offset and reserved bit
  // below, which are reported. The check must therefore come before those accesses.
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(rd(0x40021038), 0u);  // past CR2: no register
  EXPECT_TRUE(reported("RCC", "unknown register"));
  wr(reg::kRccApb2enr, 1u << 1);  // reserved bit
  EXPECT_TRUE(reported("RCC", "reserved or unmodelled"));
}

TEST_F(Flash, PrefetchStatusFollowsEnable) {
  wr(reg::kFlashAcr, 0x0);
  EXPECT_EQ(rd(reg::kFlashAcr), 0x0u);
  wr(reg::kFlashAcr, 0x20);  // PRFTBS alone is read-only
  EXPECT_EQ(rd(reg::kFlashAcr), 0x0u);
  // Bit 4 enables prefetch and bit 5 mirrors it as status, so writing 0x11 reads back as 0x31.
  wr(reg::kFlashAcr, 0x11);
  EXPECT_EQ(rd(reg::kFlashAcr), 0x31u);
  EXPECT_EQ(p.flash().wait_states(), 1u);
  EXPECT_TRUE(p.flash().prefetch_enabled());
}

TEST_F(Flash, FastClockWithoutWaitStateIsReported) {
  modify(reg::kRccCfgr, 0, 0x00280000);
  modify(reg::kRccCr, 0, 1u << 24);
  run_for(sim::Rcc::kPllLockTime);
  // The latency check must run on a clock change as well as on a write to ACR; this line covers
  // the first path and the later lowering covers the second.
  modify(reg::kRccCfgr, 0x3, 0x2);  // latency still 0
  ASSERT_EQ(p.rcc().sysclk_hz(), 48'000'000u);
  EXPECT_TRUE(reported("FLASH", "LATENCY 0"));
  // Without this clear, the first report would satisfy the second expectation.
  problems.clear();
  modify(reg::kFlashAcr, 0x7, 1);
  modify(reg::kFlashAcr, 0x7, 0);  // lowering it again at 48 MHz is the same bug
  EXPECT_TRUE(reported("FLASH", "LATENCY 0"));
}

TEST_F(Syscfg, RemapNeedsClockAndNotifiesOnChange) {
  std::vector<bool> remaps;
  p.on_remap([&](bool sram) { remaps.push_back(sram); });
  wr(reg::kSyscfgCfgr1, 3);  // clock still off: lost
  EXPECT_TRUE(reported("SYSCFG", "clock is off"));
  EXPECT_FALSE(p.syscfg().sram_at_zero());
  enable(reg::kRccApb2enr, 0);
  // The write made while gated is not replayed when the clock comes on.
  EXPECT_EQ(rd(reg::kSyscfgCfgr1), 0u);
  wr(reg::kSyscfgCfgr1, 3);
  // The repeated value must not notify again, which is why the list below holds one true for two
  // writes.
  wr(reg::kSyscfgCfgr1, 3);
  EXPECT_EQ(rd(reg::kSyscfgCfgr1), 3u);
  EXPECT_TRUE(p.syscfg().sram_at_zero());
  wr(reg::kSyscfgCfgr1, 0);
  EXPECT_EQ(remaps, (std::vector<bool>{true, false}));
  wr(reg::kSyscfgCfgr1, 3);
  // Reset notifies the listener because the mapping really changes, and the listener registered
  // earlier stays in place.
  p.reset();  // back to flash at 0
  EXPECT_EQ(remaps, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace sim::test
