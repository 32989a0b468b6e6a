// USART1: enable acknowledge, transmit timing and levels on PA9, reception from PA10 with
// framing, noise, break and overrun, flag clearing and the interrupt line.
#include "fixture.h"
#include "test_events.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kUe = 1, kRe = 4, kTe = 8, kIdleie = 0x10, kRxneie = 0x20, kTcie = 0x40,
                        kTxeie = 0x80;
constexpr std::uint32_t kFe = 2, kNf = 4, kOre = 8, kIdle = 0x10, kRxne = 0x20, kTc = 0x40,
                        kTxe = 0x80, kTeack = 1u << 21, kReack = 1u << 22;
// 180 kernel clocks at 3 MHz.
constexpr Time kBit = 60 * kTicksPerUs;

class Usart : public PeriphTest {
 protected:
  simtest::TestEvents events{sched};
  enum class Kind { Normal, FramingError, Break, Noise };

  Usart() {
    EXPECT_TRUE(bring_up_clocks());
    enable(reg::kRccApb2enr, 14);
    enable(reg::kRccAhbenr, 17);
    modify(reg::kGpioA + reg::kModer, 0xF << 18, 0xA << 18);  // PA9, PA10 alternate function
    modify(reg::kGpioA + reg::kAfrh, 0xFF << 4, 0x11 << 4);   // AF1 = USART1
    p.gpio(Port::A).set_external(10, External::DrivenHigh);   // the peer's idle line
    p.on_pin_change([this](Port port, unsigned pin, Level level, const PinDrive&) {
      if (port == Port::A && pin == 9) tx.push_back({sched.now(), level == Level::High});
    });
    wr(reg::kBrrU, 180);
    wr(reg::kCr2, 1u << 17);  // TXINV
    wr(reg::kCr1, kUe | kRe | kTe);
    run_for(kTicksPerUs);
    tx.clear();
    problems.clear();
  }

  std::uint32_t isr() { return rd(reg::kIsr); }

  // PA9's level at `t`, from the recorded changes (`idle` before the first one).
  bool tx_at(Time t, bool idle) const {
    bool level = idle;
    for (const auto& [when, high] : tx) {
      if (when > t) break;
      level = high;
    }
    return level;
  }
  // Decodes a frame on PA9 starting at `start`, undoing the inversion.
  int decode(Time start, bool inverted) const {
    auto bit = [&](unsigned i) { return tx_at(start + i * kBit + kBit / 2, inverted) != inverted; };
    if (bit(0) || !bit(9)) return -1;
    int v = 0;
    for (unsigned i = 0; i < 8; ++i) v |= bit(1 + i) << i;
    return v;
  }

  // The peer drives PA10 (normal polarity) from `start`, one frame per byte.
  void send(std::vector<std::uint8_t> bytes, Kind kind = Kind::Normal, Time bit = kBit,
            Time start = 0) {
    if (start == 0) start = sched.now() + kTicksPerUs;
    auto level_at = [this](Time t, bool high) {
      events.at(t, [this, high](Time) {
        p.gpio(Port::A).set_external(10, high ? External::DrivenHigh : External::DrivenLow);
      });
    };
    Time t = start;
    for (std::uint8_t b : bytes) {
      std::uint16_t frame = static_cast<std::uint16_t>((1u << 9) | (b << 1));
      if (kind == Kind::FramingError) frame &= ~(1u << 9);
      if (kind == Kind::Break) frame = 0;
      for (unsigned i = 0; i < 10; ++i) level_at(t + i * bit, (frame >> i) & 1);
      if (kind == Kind::Noise) {  // a glitch over sample 9 of data bit 2 only
        const Time b2 = t + 3 * bit;
        const bool level = (frame >> 3) & 1;
        level_at(b2 + 15 * bit / 32, !level);
        level_at(b2 + 17 * bit / 32, level);
      }
      t += 10 * bit;
    }
    level_at(t, true);
    if (kind == Kind::Break) t += bit;  // the break's stop bit
  }

  // Drives PA10 through `levels`, one per bit time from `start`, then idles high.
  void drive(const std::string& levels, Time bit = kBit) {
    const Time start = sched.now() + kTicksPerUs;
    for (std::size_t i = 0; i <= levels.size(); ++i) {
      const bool high = i == levels.size() || levels[i] == '1';
      events.at(start + i * bit, [this, high](Time) {
        p.gpio(Port::A).set_external(10, high ? External::DrivenHigh : External::DrivenLow);
      });
    }
  }
  // PA9 sampled at the centre of each of `n` bits from `start`, as '0'/'1' (no inversion).
  std::string line_bits(Time start, unsigned n, Time bit = kBit) const {
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += tx_at(start + i * bit + bit / 2, true) ? '1' : '0';
    return out;
  }

  std::vector<std::pair<Time, bool>> tx;
};

// Bits 0x0A and 0x1FF go out as, with each frame format: start bit, word, stop bits.
TEST_F(Usart, TransmitFrameFormats) {
  constexpr std::uint32_t kM0 = 1u << 12, kPce = 1u << 10, kPs = 1u << 9;
  constexpr std::uint32_t kMsb = 1u << 19, kInv = 1u << 18;
  struct Case {
    std::uint32_t cr1, cr2;
    std::uint16_t tdr;
    const char* bits;  // line levels from the start bit through the word
    Time frame16;      // frame length in sixteenths of a bit
  };
  const Case cases[] = {
      {0, 0, 0x0A, "001010000", 160},
      {kM0, 0, 0x1FF, "0111111111", 176},
      {kM0 | kPce, 0, 0x0A, "0010100000", 176},        // 8 data bits, even parity 0
      {kPce | kPs, 0, 0x0A, "001010001", 160},         // 7 data bits, odd parity 1
      {kM0 | kPce | kPs, 0, 0x8A, "0010100010", 176},  // 3 ones, odd parity 0
      {0, kMsb, 0x0A, "000001010", 160},
      {0, kInv, 0x0A, "010101111", 160},
      {0, 2u << 12, 0x0A, "001010000", 176},  // 2 stop bits
      {0, 1u << 12, 0x0A, "001010000", 152},  // 0.5
      {0, 3u << 12, 0x0A, "001010000", 168},  // 1.5
  };
  for (const Case& c : cases) {
    wr(reg::kCr1, 0);
    wr(reg::kCr2, c.cr2);
    wr(reg::kCr1, kUe | kTe | c.cr1);
    tx.clear();
    const Time t0 = sched.now();
    wr(reg::kTdr, c.tdr);
    const Time end = t0 + c.frame16 * kBit / 16;
    run_until(end - 1);
    EXPECT_EQ(isr() & kTc, 0u) << c.bits;
    run_until(end);
    EXPECT_EQ(isr() & kTc, kTc) << c.bits;
    const std::string expected = c.bits;
    EXPECT_EQ(line_bits(t0, expected.size()), expected);
    EXPECT_TRUE(tx_at(end - 1, false)) << "stop level";
  }
}

TEST_F(Usart, ReceiveFrameFormats) {
  constexpr std::uint32_t kM0 = 1u << 12, kPce = 1u << 10, kPs = 1u << 9;
  constexpr std::uint32_t kPe = 1, kMsb = 1u << 19, kInv = 1u << 18;
  struct Case {
    std::uint32_t cr1, cr2;
    const char* line;  // start bit, word, stop bit
    std::uint16_t rdr;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {kM0 | kPce, 0,
       "001010000"
       "01",
       0x00A, 0},
      {kM0 | kPce, 0,
       "001010000"
       "11",
       0x10A, kPe},  // parity bit wrong
      {kPce | kPs, 0,
       "00101000"
       "1"
       "1",
       0x08A, 0},  // RDR shows the parity bit as bit 7
      {kPce | kPs, 0,
       "00101000"
       "0"
       "1",
       0x00A, kPe},
      {kM0, 0,
       "0111111111"
       "1",
       0x1FF, 0},
      {0, kMsb | kInv,
       "011110101"
       "1",
       0x0A, 0},
  };
  for (const Case& c : cases) {
    wr(reg::kCr1, 0);
    wr(reg::kCr2, c.cr2);
    wr(reg::kCr1, kUe | kRe | c.cr1);
    drive(c.line);
    run_for(13 * kBit);
    EXPECT_EQ(isr() & (kRxne | kPe | kFe | kNf), kRxne | c.flags) << c.line;
    EXPECT_EQ(rd(reg::kRdr), c.rdr) << c.line;
    wr(reg::kIcr, 0x5F);
  }
}

// With OVER8 the divider encodes USARTDIV / 2 in its low bits: 0x164 is 360, 16 667 Bd at 3 MHz.
TEST_F(Usart, EightfoldOversampling) {
  wr(reg::kCr1, 0);
  wr(reg::kCr2, 0);
  wr(reg::kBrrU, 0x164);
  wr(reg::kCr1, kUe | kTe | kRe | (1u << 15));
  EXPECT_EQ(p.usart1().bit_period(), kBit);
  tx.clear();
  const Time t0 = sched.now();
  wr(reg::kTdr, 0x0A);
  run_until(t0 + 10 * kBit);
  EXPECT_EQ(isr() & kTc, kTc);
  EXPECT_EQ(line_bits(t0, 10), "0010100001");
  drive("0110011001");
  run_for(12 * kBit);
  EXPECT_EQ(isr() & (kRxne | kFe | kNf), kRxne);
  EXPECT_EQ(rd(reg::kRdr), 0x33u);
}

TEST_F(Usart, AcknowledgeFollowsEnablesAfterAFewClocks) {
  wr(reg::kCr1, kUe);
  run_for(kTicksPerUs);
  EXPECT_EQ(isr() & (kTeack | kReack), 0u);
  wr(reg::kCr1, kUe | kTe | kRe);
  EXPECT_EQ(isr() & (kTeack | kReack), 0u);
  run_for(sim::Usart1::kAckClocks * p.rcc().usart1_kernel_period());
  EXPECT_EQ(isr() & (kTeack | kReack), kTeack | kReack);
  wr(reg::kCr1, kUe | kRe);
  run_for(sim::Usart1::kAckClocks * p.rcc().usart1_kernel_period());
  EXPECT_EQ(isr() & (kTeack | kReack), kReack);
}

TEST_F(Usart, TransmitFrameTimingAndInversion) {
  for (bool inverted : {true, false}) {
    wr(reg::kCr1, 0);
    wr(reg::kCr2, inverted ? 1u << 17 : 0);
    wr(reg::kCr1, kUe | kTe | kRe);
    EXPECT_EQ(p.gpio(Port::A).level(9), inverted ? Level::Low : Level::High) << "idle level";
    tx.clear();
    const Time t0 = sched.now();
    wr(reg::kTdr, 0x0A);
    EXPECT_EQ(isr() & (kTxe | kTc), kTxe) << "the byte moved to the shift register";
    run_until(t0 + 10 * kBit - 1);
    EXPECT_EQ(isr() & kTc, 0u);
    run_until(t0 + 10 * kBit);
    EXPECT_EQ(isr() & kTc, kTc) << "the frame lasts 10 x 180 / 3 MHz = 600 us";
    EXPECT_EQ(10 * kBit, 600 * kTicksPerUs);
    EXPECT_EQ(decode(t0, inverted), 0x0A) << inverted;
    ASSERT_FALSE(tx.empty());
    EXPECT_EQ(tx.front().first, t0) << "start bit at once";
    EXPECT_EQ(tx.back().second, !inverted) << "ends idle";
  }
}

TEST_F(Usart, BackToBackBytesAndTdrOverwrite) {
  const Time t0 = sched.now();
  wr(reg::kTdr, 0x55);
  wr(reg::kTdr, 0xA3);
  EXPECT_EQ(isr() & (kTxe | kTc), 0u) << "second byte waits in TDR";
  run_until(t0 + 10 * kBit - 1);
  EXPECT_EQ(isr() & kTxe, 0u);
  run_until(t0 + 10 * kBit);
  EXPECT_EQ(isr() & (kTxe | kTc), kTxe);
  run_until(t0 + 20 * kBit);
  EXPECT_EQ(isr() & kTc, kTc);
  EXPECT_EQ(decode(t0, true), 0x55);
  EXPECT_EQ(decode(t0 + 10 * kBit, true), 0xA3);
  EXPECT_TRUE(problems.empty());
  wr(reg::kTdr, 1);
  wr(reg::kTdr, 2);
  wr(reg::kTdr, 3);
  EXPECT_TRUE(reported("USART1", "overwritten"));
}

TEST_F(Usart, InvalidDividerSendsNothing) {
  wr(reg::kCr1, 0);
  wr(reg::kBrrU, 15);
  wr(reg::kCr1, kUe | kTe);
  tx.clear();
  wr(reg::kTdr, 0x0A);
  run_for(kTicksPerMs);
  EXPECT_TRUE(tx.empty());
  EXPECT_EQ(isr() & kTxe, 0u);
  EXPECT_TRUE(reported("USART1", "BRR 15 is below 16"));
}

TEST_F(Usart, ReceiveFrames) {
  struct Case {
    std::uint8_t byte;
    Kind kind;
    Time bit;
    std::uint8_t rdr;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {0xA5, Kind::Normal, kBit, 0xA5, 0},
      {0x0A, Kind::Normal, period_of(16660), 0x0A, 0},  // the nominal rate, 0.04 % slow
      {0x80, Kind::Normal, kBit * 102 / 100, 0x80, 0},  // 2 % slow peer still decodes
      {0x3C, Kind::FramingError, kBit, 0x3C, kFe},
      {0x00, Kind::Break, kBit, 0x00, kFe},
      {0x5A, Kind::Noise, kBit, 0x5A, kNf},
  };
  for (const Case& c : cases) {
    wr(reg::kIcr, 0x5F);
    send({c.byte}, c.kind, c.bit);
    run_for(12 * c.bit);
    EXPECT_EQ(isr() & (kRxne | kFe | kNf | kOre), kRxne | c.flags) << int(c.byte);
    // A debugger's look at RDR sees the byte and leaves RXNE set.
    EXPECT_EQ(p.usart1().peek(reg::kRdr - reg::kUsart, 4), c.rdr) << int(c.byte);
    EXPECT_EQ(p.usart1().peek(reg::kIsr - reg::kUsart, 4) & kRxne, kRxne) << int(c.byte);
    EXPECT_EQ(rd(reg::kRdr), c.rdr) << int(c.byte);
    EXPECT_EQ(isr() & kRxne, 0u) << "reading RDR clears RXNE";
  }
}

TEST_F(Usart, GlitchIsNoStartBit) {
  const Time t0 = sched.now();
  events.at(t0 + kBit, [this](Time) { p.gpio(Port::A).set_external(10, External::DrivenLow); });
  events.at(t0 + kBit + kBit / 4,
            [this](Time) { p.gpio(Port::A).set_external(10, External::DrivenHigh); });
  run_until(t0 + kBit + kBit / 8);
  EXPECT_NE(isr() & (1u << 16), 0u) << "BUSY while the start bit is checked";
  run_for(kBit);
  EXPECT_EQ(isr() & ((1u << 16) | kRxne | kNf | kFe), 0u);
  send({0x5C});  // the receiver is ready for the next real frame
  run_for(12 * kBit);
  EXPECT_EQ(isr() & (kRxne | kNf | kFe), kRxne);
  EXPECT_EQ(rd(reg::kRdr), 0x5Cu);
}

TEST_F(Usart, ByteLandsAtStopBitSample) {
  const Time start = sched.now() + kTicksPerUs;
  send({0x42}, Kind::Normal, kBit, start);
  const Time stop_sample = start + 9 * kBit + 9 * kBit / 16;  // sample 10 of the stop bit
  run_until(stop_sample - 1);
  EXPECT_EQ(isr() & kRxne, 0u);
  run_until(stop_sample);
  EXPECT_EQ(isr() & kRxne, kRxne);
}

TEST_F(Usart, OverrunKeepsTheOlderByte) {
  // The receive listener accounts for every frame: into RDR, or lost.
  std::vector<std::pair<std::uint16_t, bool>> frames;
  p.usart1().set_rx_listener(
      [&](const Usart1::RxFrame& f) { frames.emplace_back(f.word, f.overrun); });
  modify(reg::kCr1, 0, kRxneie);
  send({0x11, 0x22, 0x33});
  run_for(32 * kBit);
  EXPECT_EQ(frames, (std::vector<std::pair<std::uint16_t, bool>>{
                        {0x11, false}, {0x22, true}, {0x33, true}}));
  EXPECT_EQ(isr() & (kRxne | kOre), kRxne | kOre);
  EXPECT_EQ(rd(reg::kRdr), 0x11);
  EXPECT_TRUE(irq.line(27)) << "ORE with RXNEIE keeps the line up";
  wr(reg::kIcr, 1u << 3);
  EXPECT_EQ(isr() & kOre, 0u);
  EXPECT_FALSE(irq.line(27));
  // With OVRDIS the newest byte replaces the unread one instead.
  wr(reg::kCr1, 0);
  wr(reg::kCr3, 1u << 12);
  wr(reg::kCr1, kUe | kRe | kTe);
  frames.clear();
  send({0x44, 0x55});
  run_for(22 * kBit);
  EXPECT_EQ(isr() & kOre, 0u);
  EXPECT_EQ(rd(reg::kRdr), 0x55);
  EXPECT_EQ(frames, (std::vector<std::pair<std::uint16_t, bool>>{{0x44, false}, {0x55, false}}));
}

TEST_F(Usart, FlagClearing) {
  send({0x00}, Kind::Break);
  run_for(12 * kBit);
  wr(reg::kRqr, 1u << 3);  // RXFRQ drops the byte
  EXPECT_EQ(isr() & kRxne, 0u);
  run_for(12 * kBit);  // a whole idle frame after the byte
  ASSERT_EQ(isr() & (kFe | kIdle), kFe | kIdle);
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {1u << 1, kFe}, {1u << 4, kIdle}, {1u << 6, kTc}};
  for (auto [icr, flag] : cases) {
    ASSERT_NE(isr() & flag, 0u) << flag;
    wr(reg::kIcr, icr);
    EXPECT_EQ(isr() & flag, 0u) << flag;
  }
  EXPECT_EQ(rd(reg::kIcr), 0u);
  wr(reg::kIsr, 0);  // ISR is read-only
  EXPECT_TRUE(reported("USART1", "read-only register ISR"));
  EXPECT_EQ(isr() & kTxe, kTxe);
}

// Each interrupt enable against the flag it watches.
TEST_F(Usart, InterruptLineFormula) {
  struct Case {
    std::uint32_t cr1, cr3;
    bool line;
  };
  // State: TXE and TC set (idle transmitter), RXNE and FE set (a break arrived), IDLE set.
  const Case cases[] = {
      {0, 0, false},      {kRxneie, 0, true}, {kTxeie, 0, true}, {kTcie, 0, true},
      {kIdleie, 0, true}, {0, 1, true},       {0x100, 0, false},  // PEIE: no parity error
  };
  send({0x00}, Kind::Break);
  run_for(24 * kBit);
  ASSERT_EQ(isr() & (kRxne | kFe | kTxe | kTc | kIdle), kRxne | kFe | kTxe | kTc | kIdle);
  for (const Case& c : cases) {
    wr(reg::kCr3, c.cr3);
    wr(reg::kCr1, kUe | kRe | kTe | c.cr1);
    EXPECT_EQ(irq.line(27), c.line) << std::hex << c.cr1 << " " << c.cr3;
  }
  wr(reg::kCr1, kUe | kRe | kTe | kRxneie);
  (void)rd(reg::kRdr);
  EXPECT_FALSE(irq.line(27)) << "RXNE read away";
}

TEST_F(Usart, ReceiverIgnoresLineUnlessEnabledAndRouted) {
  struct Case {
    std::uint32_t cr1;
    std::uint32_t pa10_mode;  // MODER field of PA10
  };
  const Case cases[] = {{kUe | kTe, 2}, {kRe | kTe, 2}, {kUe | kRe | kTe, 0}};
  for (const Case& c : cases) {
    wr(reg::kCr1, c.cr1);
    modify(reg::kGpioA + reg::kModer, 3u << 20, c.pa10_mode << 20);
    send({0x77});
    run_for(12 * kBit);
    EXPECT_EQ(isr() & (kRxne | kFe | kNf), 0u) << c.cr1 << " " << c.pa10_mode;
  }
}

TEST_F(Usart, TransmitterReachesPa9OnlyInAlternateFunction1) {
  struct Case {
    std::uint32_t moder, af;
    bool on_pin;
  };
  const Case cases[] = {{2, 1, true}, {2, 0, false}, {1, 1, false}};
  for (const Case& c : cases) {
    modify(reg::kGpioA + reg::kModer, 3u << 18, c.moder << 18);
    modify(reg::kGpioA + reg::kAfrh, 0xFu << 4, c.af << 4);
    tx.clear();
    wr(reg::kTdr, 0xFF);  // start bit and stop bit are the only edges
    run_for(11 * kBit);
    EXPECT_EQ(tx.size(), c.on_pin ? 2u : 0u) << c.moder << " " << c.af;
  }
}

TEST_F(Usart, UnclockedAccessReported) {
  modify(reg::kRccApb2enr, 1u << 14, 0);
  problems.clear();
  EXPECT_EQ(rd(reg::kIsr), 0u);
  wr(reg::kTdr, 0x0A);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_STREQ(problems[1].peripheral, "USART1");
  EXPECT_EQ(problems[1].address, reg::kTdr);
  EXPECT_TRUE(problems[1].write);
}

}  // namespace
}  // namespace sim::test
