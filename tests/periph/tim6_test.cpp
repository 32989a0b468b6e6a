// TIM6: exact update timing, buffered PSC/ARR, UG/URS/UDIS/OPM, interrupt line, clocking.
#include "fixture.h"

namespace sim::test {
namespace {

// Checks when the timer's update event falls and what it does, by comparing the predicted next
// update, the counter and the flag at exact simulated times. set_up_scan_timer loads the period
// and leaves the update flag set; start then enables the interrupt and the counter, so tests that
// care about the flag clear it in between or right after. The period depends on the kernel clock
// from RCC, so most tests bring up the clocks first.
class Tim6 : public PeriphTest {
 protected:
  // The firmware's set-up: ARPE, ARR 3999, PSC 5, UG; the clock must be on.
  void set_up_scan_timer() {
    // The gate must open first, because register writes to an unclocked timer are lost.
    enable(reg::kRccApb1enr, 4);
    wr(reg::kTimCr1, 0x80);
    wr(reg::kTimArr, 3999);
    wr(reg::kTimPsc, 5);
    // UG copies PSC and ARR into the active registers now; without it the first period would still
    // run on the old prescaler.
    wr(reg::kTimEgr, 1);
  }
  void start() {
    wr(reg::kTimDier, 1);
    // Reading CR1 back keeps the ARPE bit as each test left it.
    wr(reg::kTimCr1, rd(reg::kTimCr1) | 1);
  }
  bool uif() { return rd(reg::kTimSr) & 1; }
  void clear_uif() { wr(reg::kTimSr, ~1u); }  // the rc_w0 idiom
};

TEST_F(Tim6, ResetValues) {
  enable(reg::kRccApb1enr, 4);
  const std::pair<std::uint32_t, std::uint32_t> resets[] = {
      {reg::kTimCr1, 0}, {reg::kTimDier, 0}, {reg::kTimSr, 0},
      {reg::kTimCnt, 0}, {reg::kTimPsc, 0},  {reg::kTimArr, 0xFFFF}};
  for (auto [addr, value] : resets) EXPECT_EQ(rd(addr), value) << std::hex << addr;
}

TEST_F(Tim6, UpdateEveryFourMsAtSixMhz) {
  ASSERT_TRUE(bring_up_clocks());
  set_up_scan_timer();
  EXPECT_TRUE(uif()) << "UG raises the update flag";
  EXPECT_EQ(p.tim6().active_psc(), 5u);
  EXPECT_EQ(p.tim6().active_arr(), 3999u);
  start();
  EXPECT_TRUE(irq.line(17)) << "the pending flag fires as soon as UIE is set";
  clear_uif();
  EXPECT_FALSE(irq.line(17));
  const Time t0 = sched.now();
  // 6 MHz / (5 + 1) counts at 1 MHz, and ARR 3999 gives 4000 counts, so 4 ms. Register accesses
  // take no simulated time, so the period starts at t0.
  EXPECT_EQ(p.tim6().next_update(), t0 + 4 * kTicksPerMs);
  run_until(t0 + kTicksPerMs);
  EXPECT_EQ(rd(reg::kTimCnt), 1000u);  // 1 MHz count
  run_until(t0 + 4 * kTicksPerMs - 1);
  EXPECT_FALSE(uif());
  EXPECT_EQ(rd(reg::kTimCnt), 3999u);
  run_until(t0 + 4 * kTicksPerMs);
  EXPECT_TRUE(uif());
  EXPECT_TRUE(irq.line(17));
  EXPECT_EQ(rd(reg::kTimCnt), 0u);
  clear_uif();
  run_until(t0 + 400 * kTicksPerMs);  // 100 periods later still on the grid
  EXPECT_TRUE(uif());
  EXPECT_EQ(p.tim6().next_update(), t0 + 404 * kTicksPerMs);
}

TEST_F(Tim6, PrescalerAndReloadBuffering) {
  struct Case {
    bool arpe;
    Time first_ms, second_ms;  // periods after writing PSC 11 and ARR 1999 mid-period
  };
  // With ARPE both writes wait for the update, so the first period stays 4 ms. Without it ARR
  // applies at once and the period ends after 2000 counts at 1 MHz, 2 ms. PSC is buffered either
  // way, so the next period is 2000 counts at 500 kHz, 4 ms.
  const Case cases[] = {{true, 4, 4}, {false, 2, 4}};
  for (const Case& c : cases) {
    p.reset();
    ASSERT_TRUE(bring_up_clocks());
    set_up_scan_timer();
    if (!c.arpe) wr(reg::kTimCr1, 0);
    start();
    const Time t0 = sched.now();
    run_until(t0 + kTicksPerMs / 2);
    wr(reg::kTimPsc, 11);
    wr(reg::kTimArr, 1999);
    EXPECT_EQ(p.tim6().next_update(), t0 + c.first_ms * kTicksPerMs) << c.arpe;
    run_until(t0 + c.first_ms * kTicksPerMs);
    EXPECT_EQ(p.tim6().active_psc(), 11u);
    EXPECT_EQ(p.tim6().next_update(), t0 + (c.first_ms + c.second_ms) * kTicksPerMs) << c.arpe;
  }
}

TEST_F(Tim6, UpdateGenerationModes) {
  ASSERT_TRUE(bring_up_clocks());
  enable(reg::kRccApb1enr, 4);
  struct Case {
    std::uint32_t cr1;
    bool uif, loads;
  };
  // In order: a plain UG, URS, which loads but raises no flag, and UDIS, which blocks both.
  const Case cases[] = {{0x0, true, true}, {0x4, false, true}, {0x2, false, false}};
  for (const Case& c : cases) {
    wr(reg::kTimSr, 0);
    wr(reg::kTimCr1, c.cr1);
    // PSC becomes 7, 11, then 9, so a load that did not happen shows as a leftover value.
    wr(reg::kTimPsc, c.cr1 + 7);
    wr(reg::kTimArr, 100 + c.cr1);
    wr(reg::kTimEgr, 1);
    EXPECT_EQ(uif(), c.uif) << c.cr1;
    EXPECT_EQ(p.tim6().active_psc() == c.cr1 + 7, c.loads) << c.cr1;
  }
}

TEST_F(Tim6, UdisSuppressesOverflowUpdatesAndOpmStops) {
  ASSERT_TRUE(bring_up_clocks());
  set_up_scan_timer();
  clear_uif();
  wr(reg::kTimCr1, 0x83);  // UDIS
  // Two full 4 ms periods bring the counter back to exactly zero.
  run_for(8 * kTicksPerMs);
  EXPECT_FALSE(uif());
  EXPECT_EQ(rd(reg::kTimCnt), 0u) << "the counter still wraps";
  // One-pulse mode clears CEN at the first update, so the 20 ms run leaves a stopped timer.
  wr(reg::kTimCr1, 0x89);  // OPM
  const Time t0 = sched.now();
  run_for(20 * kTicksPerMs);
  EXPECT_TRUE(uif());
  EXPECT_EQ(rd(reg::kTimCr1) & 1, 0u);
  EXPECT_EQ(p.tim6().next_update(), kNever);
  EXPECT_LT(t0, sched.now());
}

TEST_F(Tim6, KernelClockFollowsRcc) {
  p.set_pll_never_locks(true);
  ASSERT_FALSE(bring_up_clocks());  // 8 MHz, APB /16: kernel 1 MHz
  set_up_scan_timer();
  start();
  const Time t0 = sched.now();
  // The 1 MHz kernel divided by 6 takes 6 us a count, and 4000 counts take 24 ms.
  EXPECT_EQ(p.tim6().next_update(), t0 + 24 * kTicksPerMs);
  // Halfway, the APB divider drops to /8: the second half takes 12 ms / 2.
  run_until(t0 + 12 * kTicksPerMs);
  EXPECT_EQ(rd(reg::kTimCnt), 2000u);
  modify(reg::kRccCfgr, 0x700, 0x600);
  // At /8 the kernel is 2 MHz, or 3 us a count, so the remaining 2000 counts take 6 ms: 12 + 6 =
  // 18.
  EXPECT_EQ(p.tim6().next_update(), t0 + 18 * kTicksPerMs);
  // Stopping the timer's bus clock freezes the count.
  run_until(t0 + 15 * kTicksPerMs);
  modify(reg::kRccApb1enr, 1u << 4, 0);
  EXPECT_EQ(p.tim6().next_update(), kNever);
  run_for(50 * kTicksPerMs);
  enable(reg::kRccApb1enr, 4);
  // The 3 ms before the gate closed added 1000 counts to 2000, and the 50 ms without a clock added
  // none.
  EXPECT_EQ(rd(reg::kTimCnt), 3000u);
}

TEST_F(Tim6, CounterWrittenAboveReloadRunsToWrap) {
  enable(reg::kRccApb1enr, 4);  // 8 MHz kernel, PSC 0
  wr(reg::kTimArr, 100);
  wr(reg::kTimCnt, 0xFFF0);
  wr(reg::kTimCr1, 1);
  // The counter is already past ARR, so it runs to the 16-bit wrap: 0x10000 - 0xFFF0 = 16 counts.
  EXPECT_EQ(p.tim6().next_update(), sched.now() + 16 * p.rcc().tim_kernel_period());
}

TEST_F(Tim6, UnclockedAccessReported) {
  wr(reg::kTimCr1, 1);
  EXPECT_TRUE(reported("TIM6", "clock is off"));
  EXPECT_EQ(p.tim6().next_update(), kNever);
  enable(reg::kRccApb1enr, 4);
  // CR1 still reads zero, so the unclocked write was dropped, not deferred.
  EXPECT_EQ(rd(reg::kTimCr1), 0u);
  wr(reg::kTimDier, 0x100);  // DMA request: no model
  EXPECT_TRUE(reported("TIM6", "reserved or unmodelled"));
}

}  // namespace
}  // namespace sim::test
