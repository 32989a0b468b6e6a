// The further blocks through their registers: IWDG, EXTI with its routing, CRC, the RCC reset
// registers and flags, the FLASH key sequence, placeholders and the system memory words.
#include "fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kIwdg = 0x40003000, kKr = kIwdg, kPr = kIwdg + 4, kRlr = kIwdg + 8;
constexpr std::uint32_t kExti = 0x40010400, kImr = kExti, kRtsr = kExti + 0x08,
                        kFtsr = kExti + 0x0C, kSwier = kExti + 0x10, kPrExti = kExti + 0x14;
constexpr std::uint32_t kExticr1 = 0x40010008;
constexpr std::uint32_t kCrc = 0x40023000, kCrcDr = kCrc, kCrcIdr = kCrc + 4, kCrcCr = kCrc + 8,
                        kCrcInit = kCrc + 0x10;
constexpr std::uint32_t kRccApb1rstr = 0x40021010, kRccAhbrstr = 0x40021028, kRccCsr = 0x40021024,
                        kRccCr2 = 0x40021034;
constexpr std::uint32_t kFlashKeyr = 0x40022004, kFlashCr = 0x40022010;

class Blocks : public PeriphTest {
 protected:
  int timeouts = 0;
  Blocks() {
    p.iwdg().on_timeout([this] { ++timeouts; });
  }
};

// The run-out comes RLR counts of (4 << PR) LSI periods after the last reload; PR 6 and 7
// both divide by 256.
TEST_F(Blocks, WatchdogTimeoutFollowsPrescalerAndReload) {
  struct Case {
    std::uint32_t pr, rlr;
    double ms;
  } cases[] = {{0, 100, 10.0}, {3, 0xFFF, 3276.0}, {6, 10, 64.0}, {7, 10, 64.0}, {4, 1, 1.6}};
  for (const Case& c : cases) {
    p.reset();
    timeouts = 0;
    wr(kKr, 0x5555);
    wr(kPr, c.pr);
    wr(kRlr, c.rlr);
    wr(kKr, 0xCCCC);
    EXPECT_TRUE(rd(kRccCsr) & 0x2) << "starting turns LSI on";
    const Time due = sched.now() + Time(c.ms * double(kTicksPerMs));
    run_until(due - 1);
    EXPECT_EQ(timeouts, 0) << "PR " << c.pr;
    run_until(due);
    EXPECT_EQ(timeouts, 1) << "PR " << c.pr;
  }
  EXPECT_TRUE(problems.empty());
}

TEST_F(Blocks, WatchdogRefreshPostponesAndOnlyResetStopsIt) {
  wr(kKr, 0xCCCC);  // reset values: /4, 0xFFF: 409.5 ms
  run_for(400 * kTicksPerMs);
  wr(kKr, 0xAAAA);
  run_for(400 * kTicksPerMs);
  EXPECT_EQ(timeouts, 0);
  EXPECT_TRUE(p.iwdg().running());
  // PR and RLR are locked without 0x5555, and any other key locks them again.
  wr(kRlr, 5);
  EXPECT_TRUE(reported("IWDG", "RLR written without the 0x5555 key"));
  wr(kKr, 0x5555);
  wr(kKr, 0xAAAA);
  wr(kRlr, 5);
  EXPECT_EQ(rd(kRlr), 0xFFFu);
  wr(kKr, 0x1234);
  EXPECT_TRUE(reported("IWDG", "0x1234 is no key"));
  run_for(409 * kTicksPerMs);
  EXPECT_EQ(timeouts, 0);
  run_for(kTicksPerMs);
  EXPECT_EQ(timeouts, 1) << "no key stops it";
  p.reset();
  EXPECT_FALSE(p.iwdg().running());
  run_for(kTicksPerSecond);
  EXPECT_EQ(timeouts, 1);
}

// Edges on the routed pin by RTSR/FTSR, masked by IMR; software triggers; PR clears by 1;
// the three interrupt lines by group.
TEST_F(Blocks, ExtiEdgesMaskAndSoftwareTrigger) {
  enable(reg::kRccAhbenr, 18);             // GPIOB
  enable(reg::kRccApb2enr, 0);             // SYSCFG
  wr(kExticr1, 0x1 << 8);                  // line 2 from port B
  wr(reg::kGpioB + reg::kPupdr, 1u << 4);  // PB2 pull-up: high
  wr(kRtsr, 1u << 2);
  auto& b = p.gpio(Port::B);
  b.set_external(2, External::SwitchToGround);
  b.set_external(2, External::None);
  EXPECT_EQ(rd(kPrExti), 0u) << "masked: no pending bit";
  wr(kImr, rd(kImr) | (1u << 2));
  b.set_external(2, External::SwitchToGround);
  EXPECT_EQ(rd(kPrExti), 0u) << "falling edge not selected";
  b.set_external(2, External::None);
  EXPECT_EQ(rd(kPrExti), 1u << 2);
  EXPECT_TRUE(irq.line(Exti::kIrq2_3));
  EXPECT_FALSE(irq.line(Exti::kIrq0_1));
  wr(kPrExti, 1u << 2);
  EXPECT_EQ(rd(kPrExti), 0u);
  EXPECT_FALSE(irq.line(Exti::kIrq2_3));
  // Port A's PA2 does not reach line 2 while EXTICR selects port B.
  enable(reg::kRccAhbenr, 17);
  wr(kFtsr, 1u << 2);
  p.gpio(Port::A).set_external(2, External::DrivenHigh);
  p.gpio(Port::A).set_external(2, External::DrivenLow);
  EXPECT_EQ(rd(kPrExti), 0u);
  // Moving the line to port A takes its level without an edge.
  wr(kExticr1, 0);
  EXPECT_EQ(rd(kPrExti), 0u);
  // SWIER: a written 1 pends an unmasked line; clearing PR clears it.
  wr(kImr, rd(kImr) | (1u << 9));
  wr(kSwier, 1u << 9);
  EXPECT_EQ(rd(kPrExti), 1u << 9);
  EXPECT_TRUE(irq.line(Exti::kIrq4_15));
  wr(kPrExti, 1u << 9);
  EXPECT_EQ(rd(kSwier), 0u);
  EXPECT_FALSE(irq.line(Exti::kIrq4_15));
  EXPECT_TRUE(problems.empty());
}

// CRC-32/MPEG-2 of "123456789" whichever width feeds it, from INIT after RESET.
TEST_F(Blocks, CrcFeedsWordsHalfwordsAndBytesMsbFirst) {
  const char* text = "123456789";
  enable(reg::kRccAhbenr, 6);
  EXPECT_EQ(rd(kCrcDr), 0xFFFFFFFFu);
  for (unsigned width : {1u, 2u, 4u}) {
    wr(kCrcCr, 1);
    unsigned i = 0;
    for (; i + width <= 9; i += width) {
      std::uint32_t v = 0;
      for (unsigned k = 0; k < width; ++k) v = (v << 8) | std::uint8_t(text[i + k]);
      wr(kCrcDr, v, width);
    }
    for (; i < 9; ++i) wr(kCrcDr, std::uint8_t(text[i]), 1);
    EXPECT_EQ(rd(kCrcDr), 0x0376E6E7u) << width << "-byte writes";
  }
  wr(kCrcInit, 0);
  wr(kCrcCr, 1);
  EXPECT_EQ(rd(kCrcDr), 0u);
  wr(kCrcDr, 0x00000001);
  EXPECT_EQ(rd(kCrcDr), Crc::kPolynomial);
  wr(kCrcIdr, 0x1A5);
  EXPECT_EQ(rd(kCrcIdr), 0xA5u);
  EXPECT_TRUE(reported("CRC", "reserved"));
}

// A reset line puts the block back; CSR keeps the reset flags across a chip reset until RMVF;
// LSION and HSI14ON bring their ready bits.
TEST_F(Blocks, RccResetLinesAndFlags) {
  enable(reg::kRccApb1enr, 4);
  wr(reg::kTimArr, 1234);
  wr(kRccApb1rstr, 1u << 4);
  EXPECT_EQ(rd(reg::kTimArr), 0xFFFFu) << "TIM6 back at its reset values";
  wr(kRccApb1rstr, 0);
  enable(reg::kRccAhbenr, 19);
  wr(reg::kGpioC + reg::kModer, 1u << 26);
  wr(kRccAhbrstr, 1u << 19);
  EXPECT_EQ(rd(reg::kGpioC + reg::kModer), 0u);
  EXPECT_EQ(p.gpio(Port::C).level(13), Level::Floating);

  EXPECT_EQ(rd(kRccCsr), 0x0C000000u);
  p.rcc().note_reset(ResetCause::Watchdog);
  p.reset();
  EXPECT_EQ(rd(kRccCsr), 0x2C000000u);
  p.rcc().note_reset(ResetCause::Software);
  p.reset();
  EXPECT_EQ(rd(kRccCsr), 0x3C000000u);
  wr(kRccCsr, 1u << 24 | 1);
  EXPECT_EQ(rd(kRccCsr), 0x3u) << "flags gone; LSI on and ready";
  EXPECT_EQ(rd(kRccCr2), 0x80u);
  wr(kRccCr2, 0x81);
  EXPECT_EQ(rd(kRccCr2), 0x83u);
  EXPECT_TRUE(problems.empty());
}

// FLASH CR unlocks after KEY1, KEY2; a wrong word locks it until reset; LOCK locks it again.
TEST_F(Blocks, FlashKeySequence) {
  wr(kFlashCr, 0);
  EXPECT_EQ(rd(kFlashCr), 0x80u);
  EXPECT_TRUE(reported("FLASH", "CR written while locked"));
  wr(kFlashKeyr, 0x45670123);
  wr(kFlashKeyr, 0xCDEF89AB);
  EXPECT_EQ(rd(kFlashCr), 0u);
  wr(kFlashCr, 0x80);
  EXPECT_TRUE(p.flash().locked());
  wr(kFlashKeyr, 0x45670123);
  wr(kFlashKeyr, 0x12345678);
  EXPECT_TRUE(reported("FLASH", "wrong key"));
  wr(kFlashKeyr, 0x45670123);
  wr(kFlashKeyr, 0xCDEF89AB);
  EXPECT_TRUE(p.flash().locked()) << "barred until reset";
  p.reset();
  wr(kFlashKeyr, 0x45670123);
  wr(kFlashKeyr, 0xCDEF89AB);
  EXPECT_FALSE(p.flash().locked());
  wr(kFlashCr, 0x1);  // PG
  EXPECT_TRUE(reported("FLASH", "not modelled: flash programming"));
}

// Placeholders name the block and register (or offset) and the written value; identity words.
TEST_F(Blocks, PlaceholdersReportAndIdentityWordsRead) {
  struct Case {
    std::uint32_t address;
    bool write;
    unsigned size;
    const char* what;
  } cases[] = {
      {0x40000424, false, 4, "not modelled: TIM3 CNT read"},
      {0x40002C00, true, 4, "not modelled: WWDG CR write 0x7F"},
      {0x40013000, true, 2, "not modelled: SPI1 CR1 write 0x7F"},
      {0x40020000, false, 1, "not modelled: DMA ISR read"},
      {0x400203F0, false, 4, "not modelled: DMA offset 0x3F0 read"},
      {0x48000C16, true, 2, "not modelled: GPIOD ODR+2 write 0x7F"},
  };
  for (const Case& c : cases) {
    problems.clear();
    if (c.write) {
      wr(c.address, 0x7F, c.size);
    } else {
      EXPECT_EQ(rd(c.address, c.size), 0u);
    }
    ASSERT_EQ(problems.size(), 1u) << c.what;
    EXPECT_EQ(problems[0].what, c.what);
    EXPECT_EQ(problems[0].address, c.address);
  }
  problems.clear();
  EXPECT_EQ(rd(0x1FFFF7CC, 2), 64u);
  EXPECT_EQ(rd(0x1FFFF7AC), SystemMemory::kUid[0]);
  EXPECT_EQ(rd(0x1FFFF800) & 0xFF, 0xAAu) << "read protection level 0";
  EXPECT_EQ(rd(0x40015800), kDbgmcuIdcode);
  EXPECT_TRUE(problems.empty());
  (void)rd(0x1FFFEC00);
  EXPECT_TRUE(reported("SYSMEM", "boot loader"));
}

}  // namespace
}  // namespace sim::test
