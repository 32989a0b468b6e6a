// The aggregate: a chip reset in the middle of activity leaves nothing behind.
#include "fixture.h"

namespace sim::test {
namespace {

class Periph : public PeriphTest {};

TEST_F(Periph, ResetMidActivityRestoresEverythingAndCancelsEvents) {
  ASSERT_TRUE(bring_up_clocks());
  enable(reg::kRccApb1enr, 4);
  enable(reg::kRccApb2enr, 14);
  enable(reg::kRccAhbenr, 17);
  wr(reg::kGpioA + reg::kModer, 0x28280001);  // PA0 output, PA9/PA10 alternate function
  wr(reg::kGpioA + reg::kAfrh, 0x110);
  wr(reg::kGpioA + reg::kBsrr, 1);
  wr(reg::kTimArr, 999);
  wr(reg::kTimEgr, 1);
  wr(reg::kTimDier, 1);
  wr(reg::kTimCr1, 1);
  wr(reg::kBrrU, 180);
  wr(reg::kCr1, 0xD);
  wr(reg::kTdr, 0x0A);
  run_for(100 * kTicksPerUs);  // mid-frame, timer running, interrupt pending
  ASSERT_TRUE(irq.line(17));
  int clock_changes = 0;
  p.on_clock_change([&] { ++clock_changes; });
  std::vector<unsigned> pins;
  p.on_pin_change([&](Port, unsigned pin, Level, const PinDrive&) { pins.push_back(pin); });

  p.reset();
  EXPECT_EQ(sched.next_time(), kNever) << "no event of the old run may fire";
  EXPECT_FALSE(irq.line(17));
  EXPECT_FALSE(irq.line(27));
  EXPECT_EQ(p.rcc().sysclk_hz(), 8'000'000u);
  EXPECT_GT(clock_changes, 0);
  EXPECT_EQ(rd(reg::kRccCr), 0x83u);
  EXPECT_EQ(rd(reg::kFlashAcr), 0x30u);
  EXPECT_EQ(rd(reg::kRccAhbenr), 0x14u);
  EXPECT_EQ(p.gpio(Port::A).level(0), Level::Floating);
  EXPECT_EQ(p.gpio(Port::A).level(9), Level::Floating);
  EXPECT_NE(std::find(pins.begin(), pins.end(), 9u), pins.end());
  EXPECT_TRUE(p.usart1().tx_level());
  EXPECT_TRUE(problems.empty()) << problems.front().what;
}

}  // namespace
}  // namespace sim::test
