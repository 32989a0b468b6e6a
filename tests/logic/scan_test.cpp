// The LED scan: port C accesses phase by phase, input sampling, phase counter and decay.
#include <gtest/gtest.h>

#include "fake_board.h"

namespace {

using fake::R;
using fake::W;
using Log = std::vector<std::string>;

// PC13-PC15 start in analog mode (bits 26-31 set); the other pins' modes must survive.
constexpr uint32_t kModer = 0xFD5A5A5A;
constexpr uint32_t kReleased = kModer & 0x03FFFFFF;

volatile uint8_t* const kShown[4] = {&LED_Ar, &LED_Noise, &LED_RTxD, &LED_Cd};

class LogicScan : public testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    host_GPIOC.MODER.value = kModer;
  }
  void Tick() {
    TIM_HandleTypeDef h{};
    h.Instance = TIM6;
    HAL_TIM_PeriodElapsedCallback(&h);
  }
  static void SetAll(uint8_t v) {
    for (auto* led : kShown) *led = v;
  }
};

struct PhaseCase {
  uint8_t phase;
  bool lit;
  Log accesses;
};

class LogicScanPhase : public LogicScan, public testing::WithParamInterface<PhaseCase> {};

// The shown byte is 2 (lit) or 3 (dark), the other three the opposite, so a wrong byte or a
// decay before the phase 1 test shows up as a wrong switch.
TEST_P(LogicScanPhase, AccessesInOrder) {
  const auto& c = GetParam();
  SetAll(c.lit ? 3 : 2);
  *kShown[c.phase] = c.lit ? 2 : 3;
  fake::LedChan() = c.phase;
  host_GPIOC.IDR.value = 0x4000;  // PC13 low
  IN_Stat = 0xA0;

  Tick();

  EXPECT_EQ(fake::timeline, c.accesses);
  EXPECT_EQ(fake::LedChan(), c.phase + 1);
  EXPECT_EQ(IN_Stat, c.phase == 3 ? 1 : 0xA0) << "inputs are sampled in phase 3 only";
}

const Log kRelease = {R("C.MODER", kModer), W("C.MODER", kReleased)};

Log Then(Log head, const Log& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Phases, LogicScanPhase,
    testing::Values(PhaseCase{0, true,
                              Then(kRelease, {W("C.BSRR", 0x60008000), R("C.MODER", kReleased),
                                              W("C.MODER", kReleased | 0x50000000)})},
                    PhaseCase{0, false, Then(kRelease, {W("C.BSRR", 0x60008000)})},
                    PhaseCase{1, true,
                              Then(kRelease, {R("C.MODER", kReleased),
                                              W("C.MODER", kReleased | 0x44000000)})},
                    PhaseCase{1, false, kRelease},
                    PhaseCase{2, true,
                              Then(kRelease, {W("C.BSRR", 0x80006000), R("C.MODER", kReleased),
                                              W("C.MODER", kReleased | 0x50000000)})},
                    PhaseCase{2, false, Then(kRelease, {W("C.BSRR", 0x80006000)})},
                    PhaseCase{3, true,
                              Then(kRelease, {R("C.IDR", 0x4000), R("C.MODER", kReleased),
                                              W("C.MODER", kReleased | 0x44000000)})},
                    PhaseCase{3, false, Then(kRelease, {R("C.IDR", 0x4000)})}),
    [](const testing::TestParamInfo<PhaseCase>& i) {
      return "phase" + std::to_string(i.param.phase) + (i.param.lit ? "_lit" : "_dark");
    });

TEST_F(LogicScan, InputLevelsToInStat) {
  const struct {
    uint32_t idr;
    uint8_t in_stat;
  } cases[] = {
      {0x00002000, 2}, {0x00004000, 1}, {0x00006000, 0}, {0x00000000, 3},
      {0xFFFF9FFF, 3}, {0x0000E000, 0}, {0xFFFFBFFF, 2}, {0x00008000, 3},
  };
  for (const auto& c : cases) {
    fake::LedChan() = 3;
    host_GPIOC.IDR.value = c.idr;
    Tick();
    EXPECT_EQ(IN_Stat, c.in_stat) << "IDR = 0x" << std::hex << c.idr;
  }
}

TEST_F(LogicScan, AnyPhaseCounterActsAsItsValueModuloFour) {
  host_GPIOC.IDR.value = 0x2000;
  Log by_phase[4];
  for (int p = 0; p < 4; ++p) {
    SetAll(2);
    host_GPIOC.MODER.value = kModer;
    fake::timeline.clear();
    fake::LedChan() = static_cast<uint8_t>(p);
    Tick();
    by_phase[p] = fake::timeline;
  }
  for (int v = 4; v < 256; ++v) {
    SetAll(2);
    host_GPIOC.MODER.value = kModer;
    fake::timeline.clear();
    fake::LedChan() = static_cast<uint8_t>(v);
    Tick();
    EXPECT_EQ(fake::timeline, by_phase[v % 4]) << "LED_Chan = " << v;
    EXPECT_EQ(fake::LedChan(), v % 4 + 1) << "LED_Chan = " << v;
    EXPECT_EQ(LED_Ar, v % 4 == 1 ? 0 : 2) << "LED_Chan = " << v;
  }
}

TEST_F(LogicScan, AnotherTimerChangesNothing) {
  LED_Ar = 2;
  LED_Noise = 3;
  LED_RTxD = 20;
  LED_Cd = 21;
  IN_Stat = 2;
  host_GPIOC.IDR.value = 0;
  for (uint8_t phase : {0, 1, 2, 3, 4, 7, 200, 255}) {
    fake::LedChan() = phase;
    fake::timeline.clear();
    TIM_HandleTypeDef other{};
    other.Instance = reinterpret_cast<TIM_TypeDef*>(uintptr_t{0x40000400});
    HAL_TIM_PeriodElapsedCallback(&other);
    EXPECT_TRUE(fake::timeline.empty());
    EXPECT_EQ(fake::LedChan(), phase);
    EXPECT_EQ(host_GPIOC.MODER.value, kModer);
    EXPECT_EQ(host_GPIOC.BSRR.value, 0u);
    EXPECT_EQ(LED_Ar, 2);
    EXPECT_EQ(LED_Noise, 3);
    EXPECT_EQ(LED_RTxD, 20);
    EXPECT_EQ(LED_Cd, 21);
    EXPECT_EQ(IN_Stat, 2);
  }
}

// Four ticks from any phase decay each byte exactly once, in the phase 1 tick.
TEST_F(LogicScan, DecayOnlyInPhaseOne) {
  for (uint8_t start = 0; start < 4; ++start) {
    SetAll(20);
    fake::LedChan() = start;
    bool decayed = false;
    for (int t = 0; t < 4; ++t) {
      decayed = decayed || (start + t) % 4 == 1;
      Tick();
      const uint8_t want = decayed ? 18 : 20;
      for (auto* led : kShown) EXPECT_EQ(*led, want) << "start " << +start << " tick " << t;
    }
  }
}

// Only the decay of LED_RTxD runs masked. A receive interrupt held off by the mask is taken
// at the restore, so its +20 lands on the decayed value instead of being overwritten.
TEST_F(LogicScan, ReceiveDuringSerialLedDecayIsNotLost) {
  struct Snap {
    bool masked;
    uint8_t ar, rtxd, cd, noise;
    bool operator==(const Snap&) const = default;
  };
  static std::vector<Snap> snaps;
  host_irq_observer = [](bool masked) {
    snaps.push_back({masked, LED_Ar, LED_RTxD, LED_Cd, LED_Noise});
    if (!masked) HAL_UART_RxCpltCallback(&huart1);  // the byte that came in while masked
  };
  for (uint8_t phase = 0; phase < 4; ++phase) {
    SetAll(20);
    snaps.clear();
    fake::LedChan() = phase;
    Tick();
    if (phase != 1) {
      EXPECT_TRUE(snaps.empty()) << "phase " << +phase;
      continue;
    }
    EXPECT_EQ(snaps, (std::vector<Snap>{{true, 18, 20, 20, 20}, {false, 18, 18, 20, 20}}));
    EXPECT_EQ(LED_RTxD, 38);
  }
}

// A cycle with every byte 0 still releases the lines and writes both latch words, never
// switches a line to output, and keeps sampling the inputs.
TEST_F(LogicScan, AllDarkCycle) {
  host_GPIOC.MODER.value = 0x54000000;  // as the pin set-up leaves PC13-PC15
  host_GPIOC.IDR.value = 0x2000;
  for (int t = 0; t < 8; ++t) Tick();
  Log bsrr;
  for (const auto& e : fake::timeline) {
    if (e.rfind("W C.MODER", 0) == 0) {
      EXPECT_EQ(e, W("C.MODER", 0));
    }
    if (e.rfind("W C.BSRR", 0) == 0) bsrr.push_back(e);
  }
  EXPECT_EQ(bsrr, (Log{W("C.BSRR", 0x60008000), W("C.BSRR", 0x80006000), W("C.BSRR", 0x60008000),
                       W("C.BSRR", 0x80006000)}));
  EXPECT_EQ(IN_Stat, 2);
}

// Whatever the bytes, PC13 and PC14 are never outputs together once the scan runs.
TEST_F(LogicScan, NeverDrivesBothInputLines) {
  fake::log_registers = false;
  host_GPIOC.MODER.value = 0x54000000;
  uint32_t seed = 12345;
  for (int t = 0; t < 4000; ++t) {
    seed = seed * 1103515245 + 12345;
    LED_Ar = static_cast<uint8_t>(seed >> 8);
    LED_Noise = static_cast<uint8_t>(seed >> 16);
    LED_RTxD = static_cast<uint8_t>(seed >> 24);
    LED_Cd = static_cast<uint8_t>(seed >> 4);
    Tick();
    const uint32_t moder = host_GPIOC.MODER.value;
    EXPECT_FALSE(((moder >> 26) & 3) == 1 && ((moder >> 28) & 3) == 1) << "tick " << t;
  }
}

}  // namespace
