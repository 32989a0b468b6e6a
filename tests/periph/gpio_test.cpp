// GPIO ports: reset values, BSRR/BRR, level resolution, change notification, lock, gating.
#include "fixture.h"

namespace sim::test {
namespace {

class Gpio : public PeriphTest {
 protected:
  Gpio() {
    for (unsigned bit : {17u, 18u, 19u, 22u}) enable(reg::kRccAhbenr, bit);
    p.on_pin_change([this](Port port, unsigned pin, Level level, const PinDrive& d) {
      changes.push_back({port, pin, level, d});
    });
  }
  struct Change {
    Port port;
    unsigned pin;
    Level level;
    PinDrive drive;
  };
  std::vector<Change> changes;
};

TEST_F(Gpio, ResetValuesPortADiffers) {
  struct Case {
    std::uint32_t port, moder, ospeedr, pupdr;
  };
  const Case cases[] = {{reg::kGpioA, 0x28000000, 0x0C000000, 0x24000000},
                        {reg::kGpioB, 0, 0, 0},
                        {reg::kGpioC, 0, 0, 0},
                        {reg::kGpioF, 0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(rd(c.port + reg::kModer), c.moder) << std::hex << c.port;
    EXPECT_EQ(rd(c.port + reg::kOspeedr), c.ospeedr) << std::hex << c.port;
    EXPECT_EQ(rd(c.port + reg::kPupdr), c.pupdr) << std::hex << c.port;
    for (std::uint32_t off : {reg::kOtyper, reg::kOdr, reg::kAfrl, reg::kAfrh, reg::kLckr})
      EXPECT_EQ(rd(c.port + off), 0u) << std::hex << c.port << "+" << off;
  }
  // The debug pins idle at their pulls: PA13 up, PA14 down.
  EXPECT_EQ(rd(reg::kGpioA + reg::kIdr), 1u << 13);
  EXPECT_EQ(p.gpio(Port::B).level(0), Level::Floating);
}

TEST_F(Gpio, SetResetRegisters) {
  struct Case {
    std::uint32_t odr, reg, value;
    unsigned size;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0x0000, reg::kBsrr, 0x00000005, 4, 0x0005},
      {0xFFFF, reg::kBsrr, 0x00030000, 4, 0xFFFC},
      {0x0000, reg::kBsrr, 0x00010001, 4, 0x0001},  // set and reset of one pin: set wins
      {0x00FF, reg::kBsrr + 2, 0x000F, 2, 0x00F0},  // upper half alone resets
      {0x00FF, reg::kBrr, 0x0000000F, 4, 0x00F0},
      {0x00FF, reg::kBrr, 0xFFFF0000, 4, 0x00FF},  // BRR has no upper half
      {0x1234, reg::kOdr + 1, 0xAB, 1, 0xAB34},    // byte lane of ODR
  };
  for (const Case& c : cases) {
    wr(reg::kGpioB + reg::kOdr, c.odr);
    wr(reg::kGpioB + c.reg, c.value, c.size);
    EXPECT_EQ(rd(reg::kGpioB + reg::kOdr), c.expected) << std::hex << c.reg << " " << c.value;
  }
  EXPECT_EQ(rd(reg::kGpioB + reg::kBsrr), 0u);  // write-only registers read 0
  EXPECT_EQ(rd(reg::kGpioB + reg::kBrr), 0u);
  EXPECT_TRUE(reported("GPIOB", "reserved"));  // the BRR upper half
}

// One pin (PB3) under every combination that matters for the level it shows.
TEST_F(Gpio, LevelResolution) {
  enum class Mode { In, Out, OpenDrain, Af, AfOtherFunction, Analog };
  struct Case {
    Mode mode;
    bool latch;
    Pull pull;
    External ext;
    Level af;
    Level expected;
    bool chip_drives;
  };
  const Case cases[] = {
      {Mode::In, 0, Pull::None, External::None, Level::Floating, Level::Floating, false},
      {Mode::In, 0, Pull::Up, External::None, Level::Floating, Level::High, false},
      {Mode::In, 0, Pull::Down, External::None, Level::Floating, Level::Low, false},
      {Mode::In, 0, Pull::Up, External::SwitchToGround, Level::Floating, Level::Low, false},
      {Mode::In, 0, Pull::Down, External::DrivenHigh, Level::Floating, Level::High, false},
      // A closed switch to ground is stronger than the output driver.
      {Mode::Out, 1, Pull::Up, External::SwitchToGround, Level::Floating, Level::Low, true},
      {Mode::Out, 0, Pull::Up, External::None, Level::Floating, Level::Low, true},
      {Mode::OpenDrain, 1, Pull::Up, External::None, Level::Floating, Level::High, false},
      {Mode::OpenDrain, 1, Pull::None, External::None, Level::Floating, Level::Floating, false},
      {Mode::OpenDrain, 1, Pull::Up, External::SwitchToGround, Level::Floating, Level::Low, false},
      {Mode::OpenDrain, 0, Pull::Up, External::None, Level::Floating, Level::Low, true},
      {Mode::Af, 0, Pull::None, External::None, Level::High, Level::High, true},
      {Mode::Af, 1, Pull::Up, External::None, Level::Low, Level::Low, true},
      {Mode::AfOtherFunction, 0, Pull::Down, External::None, Level::High, Level::Low, false},
      {Mode::Analog, 0, Pull::Up, External::None, Level::Floating, Level::Floating, false},
  };
  constexpr unsigned pin = 3;
  auto& port = p.gpio(Port::B);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    port.set_external(pin, External::None);  // no clash while reconfiguring
    const unsigned moder = c.mode == Mode::In                                 ? 0
                           : c.mode == Mode::Out || c.mode == Mode::OpenDrain ? 1
                           : c.mode == Mode::Analog                           ? 3
                                                                              : 2;
    wr(reg::kGpioB + reg::kModer, moder << (2 * pin));
    wr(reg::kGpioB + reg::kOtyper, c.mode == Mode::OpenDrain ? 1u << pin : 0);
    wr(reg::kGpioB + reg::kPupdr, (c.pull == Pull::Up     ? 1u
                                   : c.pull == Pull::Down ? 2u
                                                          : 0u)
                                      << (2 * pin));
    wr(reg::kGpioB + reg::kAfrl, (c.mode == Mode::AfOtherFunction ? 2u : 1u) << (4 * pin));
    wr(reg::kGpioB + reg::kOdr, c.latch ? 1u << pin : 0);
    port.set_external(pin, c.ext);
    port.set_af_output(pin, c.af, 1);
    EXPECT_EQ(port.level(pin), c.expected) << "case " << i;
    EXPECT_EQ(port.drive(pin).chip != Level::Floating, c.chip_drives) << "case " << i;
    EXPECT_EQ((rd(reg::kGpioB + reg::kIdr) >> pin) & 1, c.expected == Level::High) << "case " << i;
  }
  EXPECT_TRUE(problems.empty());
}

// The chip's output against the board: a peer's driver loses, a closed switch wins; either way
// the pin is in contention (the board reports it), and only while the two disagree.
TEST_F(Gpio, OutputAgainstBoardDriveIsContention) {
  auto& port = p.gpio(Port::B);
  wr(reg::kGpioB + reg::kModer, 1);  // PB0 output low
  port.set_external(0, External::DrivenHigh);
  EXPECT_EQ(port.level(0), Level::Low);
  EXPECT_TRUE(in_contention(port.drive(0)));
  port.set_external(0, External::SwitchToGround);
  EXPECT_FALSE(in_contention(port.drive(0)));  // both low
  wr(reg::kGpioB + reg::kOdr, 1);
  EXPECT_EQ(port.level(0), Level::Low);
  EXPECT_EQ(rd(reg::kGpioB + reg::kIdr) & 1, 0u);
  EXPECT_TRUE(in_contention(port.drive(0)));
  port.set_external(0, External::None);
  EXPECT_EQ(port.level(0), Level::High);
  EXPECT_FALSE(in_contention(port.drive(0)));
  EXPECT_TRUE(problems.empty());
}

TEST_F(Gpio, ListenerFiresOnlyOnChange) {
  wr(reg::kGpioC + reg::kOdr, 0);
  EXPECT_TRUE(changes.empty());
  wr(reg::kGpioC + reg::kModer, 1u << 30);  // PC15 output, latch low: floating -> low
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].port, Port::C);
  EXPECT_EQ(changes[0].pin, 15u);
  EXPECT_EQ(changes[0].level, Level::Low);
  EXPECT_EQ(changes[0].drive.mode, PinMode::Output);
  EXPECT_EQ(changes[0].drive.chip, Level::Low);
  wr(reg::kGpioC + reg::kBsrr, 1u << 15);
  wr(reg::kGpioC + reg::kBsrr, 1u << 15);  // no change the second time
  wr(reg::kGpioC + reg::kOspeedr, ~0u);    // speed is no part of the drive
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].level, Level::High);
  // PC13 as input with pull-up, then output low: the level stays low but the drive changes.
  p.gpio(Port::C).set_external(13, External::SwitchToGround);
  wr(reg::kGpioC + reg::kPupdr, 1u << 26);
  changes.clear();
  wr(reg::kGpioC + reg::kModer, (1u << 30) | (1u << 26));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].pin, 13u);
  EXPECT_EQ(changes[0].level, Level::Low);
  EXPECT_EQ(changes[0].drive.chip, Level::Low);
}

// The latch is followed even where no pin shows it (PC13 as input); writes that leave it
// as it was, or that the clock gate drops, are not news.
TEST_F(Gpio, OutputLatchListenerFiresOnLatchChanges) {
  std::vector<std::string> seen;
  p.on_output_latch([&](Port port, std::uint16_t odr) {
    seen.push_back(std::string(1, "ABCF"[static_cast<int>(port)]) + " " + std::to_string(odr));
  });
  p.on_pin_change([&](Port, unsigned pin, Level, const PinDrive&) {
    seen.push_back("pin " + std::to_string(pin));
  });
  struct Step {
    std::uint32_t addr, value;
    unsigned size;
    std::vector<std::string> expected;
  };
  const Step steps[] = {
      {reg::kGpioC + reg::kBsrr, 1u << 13, 4, {"C 8192"}},
      {reg::kGpioC + reg::kBsrr, 1u << 13, 4, {}},
      {reg::kGpioC + reg::kOdr + 1, 0x60, 1, {"C 24576"}},
      {reg::kGpioC + reg::kOdr, 0x6000, 4, {}},
      {reg::kGpioC + reg::kModer, 1u << 26, 4, {"pin 13"}},  // configuration, not the latch
      {reg::kGpioC + reg::kBrr, 1u << 13, 4, {"pin 13", "C 16384"}},  // pins first
      {reg::kGpioC + reg::kBsrr, 1u << 31, 4, {}},                    // reset of a 0
      {reg::kGpioB + reg::kBsrr, 0x1, 4, {"B 1"}},
  };
  for (const Step& s : steps) {
    seen.clear();
    wr(s.addr, s.value, s.size);
    EXPECT_EQ(seen, s.expected) << std::hex << s.addr << " " << s.value;
  }
  modify(reg::kRccAhbenr, 1u << 19, 0);
  seen.clear();
  wr(reg::kGpioC + reg::kOdr, 0);  // lost: the port's clock is off
  EXPECT_TRUE(seen.empty());
  // A chip reset clears the latches that were set.
  p.reset();
  std::erase_if(seen, [](const std::string& e) { return e.starts_with("pin"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"B 0", "C 0"}));
}

TEST_F(Gpio, LockSequenceFreezesConfiguration) {
  const std::uint32_t lckr = reg::kGpioB + reg::kLckr;
  // A broken sequence (LCK bits change on the way) does not lock.
  wr(lckr, 0x10001);
  wr(lckr, 0x00003);
  wr(lckr, 0x10003);
  wr(reg::kGpioB + reg::kModer, 0x5);
  EXPECT_EQ(rd(reg::kGpioB + reg::kModer), 0x5u);
  // The proper one locks pins 0 and 1.
  wr(lckr, 0x10003);
  wr(lckr, 0x00003);
  wr(lckr, 0x10003);
  EXPECT_EQ(rd(lckr), 0x10003u);
  wr(reg::kGpioB + reg::kModer, 0x50);  // pins 0/1 stay outputs, pin 2 changes
  EXPECT_EQ(rd(reg::kGpioB + reg::kModer), 0x55u);
  EXPECT_TRUE(reported("GPIOB", "locked"));
  wr(reg::kGpioB + reg::kOdr, 3);  // the latch is not locked
  EXPECT_EQ(rd(reg::kGpioB + reg::kOdr), 3u);
  p.reset();
  EXPECT_EQ(rd(lckr), 0u);
}

TEST_F(Gpio, UnclockedPortReadsZeroAndDropsWrites) {
  wr(reg::kGpioF + reg::kOdr, 0x3);
  modify(reg::kRccAhbenr, 1u << 22, 0);
  problems.clear();
  EXPECT_EQ(rd(reg::kGpioF + reg::kOdr), 0u);
  wr(reg::kGpioF + reg::kBsrr, 0x30000);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_STREQ(problems[0].peripheral, "GPIOF");
  EXPECT_FALSE(problems[0].write);
  EXPECT_TRUE(problems[1].write);
  EXPECT_EQ(problems[1].address, reg::kGpioF + reg::kBsrr);
  enable(reg::kRccAhbenr, 22);
  EXPECT_EQ(rd(reg::kGpioF + reg::kOdr), 0x3u);
}

TEST_F(Gpio, ReadOnlyInputRegister) {
  wr(reg::kGpioA + reg::kIdr, 0xFFFF);
  EXPECT_TRUE(reported("GPIOA", "read-only register IDR"));
  EXPECT_EQ(rd(reg::kGpioA + reg::kIdr), 1u << 13);
  EXPECT_EQ(rd(reg::kGpioA + 0x2C), 0u);
  EXPECT_TRUE(reported("GPIOA", "unknown register"));
}

}  // namespace
}  // namespace sim::test
