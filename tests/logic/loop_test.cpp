// One pass of the test loop against the fake driver, and the loop running with the scan.
#include <gtest/gtest.h>

#include <set>

#include "fake_board.h"

namespace {

class LogicLoop : public testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    fake::driver.uart_state = HAL_UART_STATE_BUSY_RX;
  }

  // Gate pin levels as the BSRR writes so far leave them (bit n-1 for gate n).
  struct Pins {
    uint32_t a = 0, b = 0, f = 0;
    void Apply(uint32_t& odr, uint32_t bsrr) { odr = (odr & ~(bsrr >> 16)) | (bsrr & 0xFFFF); }
    uint32_t Gates() const {
      const auto& kMap = fake::kGatePins;
      uint32_t g = 0;
      for (int n = 0; n < 32; ++n) {
        const uint32_t odr = kMap[n].port == 'A' ? a : kMap[n].port == 'B' ? b : f;
        g |= (odr >> kMap[n].pin & 1u) << n;
      }
      return g;
    }
  } pins;

  // Runs one pass and applies its port writes to the pin levels.
  void Pass() {
    host_GPIOA.BSRR.value = 0;
    host_GPIOB.BSRR.value = 0;
    host_GPIOF.BSRR.value = 0;
    TST_Pass();
    pins.Apply(pins.a, host_GPIOA.BSRR.value);
    pins.Apply(pins.b, host_GPIOB.BSRR.value);
    pins.Apply(pins.f, host_GPIOF.BSRR.value);
  }

  static int Count(const char* op) {
    int n = 0;
    for (const auto& e : fake::timeline) n += e == op;
    return n;
  }
};

TEST_F(LogicLoop, RearmsOnlyWhenNotReceiving) {
  const struct {
    uint32_t state;
    bool rearm;
  } cases[] = {
      {0x22, false}, {0x20, true}, {0x21, true}, {0x23, true}, {0x00, true}, {0xE0, true},
  };
  for (const auto& c : cases) {
    fake::Reset();
    LED_Cd = 5;  // nothing else due
    LED_Noise = 5;
    fake::driver.uart_state = c.state;
    TST_Pass();
    ASSERT_EQ(fake::driver.receives.size(), c.rearm ? 1u : 0u) << "state 0x" << std::hex << c.state;
    if (c.rearm) {
      EXPECT_EQ(fake::driver.receives[0].huart, &huart1);
      EXPECT_EQ(fake::driver.receives[0].data, RxD_Byte);
      EXPECT_EQ(fake::driver.receives[0].size, 1);
    }
    EXPECT_EQ(fake::timeline.front(), "HAL_UART_GetState");
  }
}

// A pass from reset: arms reception, drives Gate01 alone, leaves OUT_Reg 2, loads both bytes.
TEST_F(LogicLoop, FirstPassFromReset) {
  fake::driver.uart_state = HAL_UART_STATE_READY;
  Pass();
  EXPECT_EQ(fake::timeline,
            (std::vector<std::string>{"HAL_UART_GetState", "HAL_UART_Receive_IT",
                                      fake::W("A.BSRR", 0x99FE0001), fake::W("B.BSRR", 0xFFFF0000),
                                      fake::W("F.BSRR", 0x00C30000)}));
  EXPECT_EQ(pins.Gates(), 1u);
  EXPECT_EQ(OUT_Reg, 2u);
  EXPECT_EQ(LED_Cd, 11);
  EXPECT_EQ(LED_Noise, 101);
  EXPECT_TRUE(fake::driver.transmits.empty());
}

TEST_F(LogicLoop, WalkingOutputStepsOnlyWhenCdRunsOut) {
  const struct {
    uint8_t cd_before, cd_after;
    bool step;
  } cases[] = {
      {0, 11, true}, {1, 12, true},   {2, 2, false},
      {3, 3, false}, {12, 12, false}, {255, 255, false},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::driver.uart_state = HAL_UART_STATE_BUSY_RX;
    LED_Noise = 5;
    LED_Cd = c.cd_before;
    OUT_Reg = 0x100;
    TST_Pass();
    EXPECT_EQ(LED_Cd, c.cd_after) << "LED_Cd was " << +c.cd_before;
    EXPECT_EQ(OUT_Reg, c.step ? 0x200u : 0x100u) << "LED_Cd was " << +c.cd_before;
    EXPECT_EQ(fake::timeline.size(), c.step ? 4u : 1u) << "LED_Cd was " << +c.cd_before;
  }
}

// Stepping as the scan would allow, the single high gate walks 1..32 and wraps to Gate01
// with no empty step, whether the reload comes from 0 or from 1.
TEST_F(LogicLoop, WalksAllGatesAndWrapsWithoutGap) {
  for (int step = 0; step < 70; ++step) {
    LED_Cd = static_cast<uint8_t>(step % 2);
    LED_Noise = 5;
    Pass();
    const int gate = step % 32 + 1;
    EXPECT_EQ(pins.Gates(), 1u << (gate - 1)) << "step " << step;
    EXPECT_EQ(LED_Cd, step % 2 ? 12 : 11);
  }
}

TEST_F(LogicLoop, HeartbeatLoads) {
  const struct {
    uint8_t noise_before, cd_before;
    uint8_t noise_after;
    int byte_sent;
  } cases[] = {
      {0, 5, 101, -1},  // idle load, no beat in the same pass
      {1, 10, 10, 10},  // beat: sends the byte at LED_Cd
      {1, 1, 10, 12},   // LED_Cd reloaded earlier in the pass: its new value goes out
      {2, 5, 2, -1},   {10, 5, 10, -1}, {101, 5, 101, -1}, {255, 5, 255, -1},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::driver.uart_state = HAL_UART_STATE_BUSY_RX;
    LED_Noise = c.noise_before;
    LED_Cd = c.cd_before;
    TST_Pass();
    EXPECT_EQ(LED_Noise, c.noise_after) << "LED_Noise was " << +c.noise_before;
    if (c.byte_sent < 0) {
      EXPECT_TRUE(fake::driver.transmits.empty()) << "LED_Noise was " << +c.noise_before;
      continue;
    }
    ASSERT_EQ(fake::driver.transmits.size(), 1u);
    const auto& tx = fake::driver.transmits[0];
    EXPECT_EQ(tx.huart, &huart1);
    EXPECT_EQ(tx.data, &LED_Cd);
    EXPECT_EQ(tx.byte, c.byte_sent);
    EXPECT_EQ(tx.size, 1);
    EXPECT_EQ(tx.timeout, 50u);
    EXPECT_EQ(tx.led_noise, 10) << "LED_Noise is reloaded before the byte goes out";
  }
}

TEST_F(LogicLoop, InputsSetOrClearTheSerialLed) {
  const struct {
    uint8_t in_stat, rtxd_before, rtxd_after;
  } cases[] = {
      {0, 21, 21},  // no input: a flash in progress runs on
      {1, 21, 1},   // PC13 low
      {2, 21, 0},   // PC14 low
      {2, 20, 0},   // a byte received while PC14 is held stays invisible
      {3, 0, 1},    // both low: ends lit
      {3, 21, 1},
  };
  for (const auto& c : cases) {
    LED_Cd = 5;
    LED_Noise = 5;
    IN_Stat = c.in_stat;
    LED_RTxD = c.rtxd_before;
    TST_Pass();
    EXPECT_EQ(LED_RTxD, c.rtxd_after) << "IN_Stat " << +c.in_stat;
  }
}

// The loop with the real scan, one tick every 4 ms and a pass after each (further passes
// within a tick change nothing): step and heartbeat times, beat bytes, serial calls only.
TEST_F(LogicLoop, RunsWithTheScan) {
  fake::log_registers = false;
  TIM_HandleTypeDef tim{};
  tim.Instance = TIM6;
  HAL_TIM_PeriodElapsedCallback(&tim);  // the tick inside the timer start
  TST_Start();
  std::vector<int> step_ticks, beat_ticks;
  uint32_t last_gates = 0;
  for (int t = 0; t < 3000; ++t) {
    if (t > 0) HAL_TIM_PeriodElapsedCallback(&tim);
    const size_t beats = fake::driver.transmits.size();
    Pass();
    const uint32_t gates = pins.Gates();
    ASSERT_EQ(__builtin_popcount(gates), 1) << "tick " << t;
    if (gates != last_gates) step_ticks.push_back(t);
    last_gates = gates;
    if (fake::driver.transmits.size() != beats) beat_ticks.push_back(t);
  }
  ASSERT_GE(step_ticks.size(), 40u);
  EXPECT_EQ(step_ticks[0], 0);
  EXPECT_EQ(step_ticks[1], 17);  // fifth decay, 68 ms
  for (size_t i = 2; i < step_ticks.size(); ++i) {
    EXPECT_EQ(step_ticks[i] - step_ticks[i - 1], i % 2 ? 20 : 24) << "step " << i;
  }
  ASSERT_GE(beat_ticks.size(), 13u);
  EXPECT_EQ(beat_ticks[0], 197);  // fiftieth decay, 788 ms
  for (size_t i = 1; i < beat_ticks.size(); ++i) {
    EXPECT_EQ(beat_ticks[i] - beat_ticks[i - 1], 220) << "beat " << i;  // 880 ms
  }
  for (const auto& tx : fake::driver.transmits) EXPECT_EQ(tx.byte, 10);
  std::set<std::string> ops(fake::timeline.begin(), fake::timeline.end());
  EXPECT_EQ(ops, (std::set<std::string>{"HAL_UART_GetState", "HAL_UART_Transmit"}));
  EXPECT_EQ(LED_Ar, 1);
  EXPECT_EQ(LED_RTxD, 1);
}

}  // namespace
