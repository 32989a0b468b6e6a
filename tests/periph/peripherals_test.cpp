// The aggregate: the device list, chip reset in the middle of activity, the serial pins
// during set-up.
#include "fixture.h"

namespace sim::test {
namespace {

class Periph : public PeriphTest {};

// Every row answers at its window, names itself in reports with absolute addresses, and is
// gated by its own enable bit (all gates are off after reset; RCC and FLASH have none).
TEST_F(Periph, DeviceListPlacesAndGatesEveryModel) {
  struct Row {
    const char* name;
    std::uint32_t base, enable_reg;  // enable_reg 0: not gated
    unsigned bit;
  };
  const Row rows[] = {
      {"FLASH", 0x40022000, 0, 0},
      {"RCC", 0x40021000, 0, 0},
      {"SYSCFG", 0x40010000, reg::kRccApb2enr, 0},
      {"GPIOA", 0x48000000, reg::kRccAhbenr, 17},
      {"GPIOB", 0x48000400, reg::kRccAhbenr, 18},
      {"GPIOC", 0x48000800, reg::kRccAhbenr, 19},
      {"GPIOF", 0x48001400, reg::kRccAhbenr, 22},
      {"TIM6", 0x40001000, reg::kRccApb1enr, 4},
      {"USART1", 0x40013800, reg::kRccApb2enr, 14},
      {"EXTI", 0x40010400, 0, 0},
      {"IWDG", 0x40003000, 0, 0},
      {"CRC", 0x40023000, reg::kRccAhbenr, 6},
      {"PWR", 0x40007000, reg::kRccApb1enr, 28},
      {"DBGMCU", 0x40015800, 0, 0},
  };
  ASSERT_EQ(p.devices().size(), std::size(rows));
  ASSERT_EQ(windows.size(), std::size(rows) + p.placeholders().size() + 1);  // + system memory
  for (const Row& r : rows) {
    problems.clear();
    EXPECT_EQ(rd(r.base + 0x3FC), 0u) << r.name;  // no model has a register there
    ASSERT_EQ(problems.size(), 1u) << r.name;
    EXPECT_STREQ(problems[0].peripheral, r.name);
    EXPECT_EQ(problems[0].address, r.base + 0x3FC) << r.name;
    EXPECT_EQ(problems[0].what.find("clock is off") != std::string::npos, r.enable_reg != 0)
        << r.name;
    if (r.enable_reg == 0) continue;
    enable(r.enable_reg, r.bit);
    problems.clear();
    (void)rd(r.base);
    EXPECT_TRUE(problems.empty()) << r.name << " stays unclocked with its enable bit set";
    modify(r.enable_reg, 1u << r.bit, 0);
  }
}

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
  EXPECT_EQ(p.usart1().tx_level(), Level::Floating) << "a disabled transmitter drives nothing";
  EXPECT_TRUE(problems.empty()) << problems.front().what;
}

// The serial set-up order: pins first, then the frame settings with the inversion, then
// the enable. The transmit pin must not show a pulse a receiver could take for a start bit.
TEST_F(Periph, SerialSetUpSendsNoPulseOnTheTransmitPin) {
  enable(reg::kRccApb2enr, 14);
  enable(reg::kRccAhbenr, 17);
  std::vector<Level> pa9;
  p.on_pin_change([&](Port port, unsigned pin, Level level, const PinDrive&) {
    if (port == Port::A && pin == 9) pa9.push_back(level);
  });
  modify(reg::kGpioA + reg::kModer, 0xF << 18, 0xA << 18);
  modify(reg::kGpioA + reg::kAfrh, 0xFF << 4, 0x11 << 4);
  run_for(100 * kTicksPerUs);  // a slow core between the steps
  wr(reg::kCr1, 0xC);
  wr(reg::kBrrU, 52);
  run_for(100 * kTicksPerUs);
  wr(reg::kCr2, 1u << 17);
  run_for(100 * kTicksPerUs);
  EXPECT_EQ(p.gpio(Port::A).level(9), Level::Floating);
  wr(reg::kCr1, 0xD);
  EXPECT_EQ(p.gpio(Port::A).level(9), Level::Low);
  EXPECT_EQ(std::count(pa9.begin(), pa9.end(), Level::High), 0);
}

}  // namespace
}  // namespace sim::test
