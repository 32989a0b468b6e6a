// The LED state byte: lit rule, decay rule, and the receive callback's wrapping +20.
#include <gtest/gtest.h>

#include "fake_board.h"

namespace {

static_assert(LED_Lit(1) && !LED_Lit(0) && LED_Decay(3) == 1, "rules usable at compile time");

// Counts the decays during which a byte keeps showing its first state, and where it settles.
struct Countdown {
  // The state at the start; decays counts the steps until it changes or the byte settles at 0 or
  // 1.
  bool shown;
  int decays;
  uint8_t settles;
  bool then_shown;
};

// From 3 (dark) one decay gives 1, which is lit, so the count is 1. From 4 (lit) the byte passes
// 2, still lit, and reaches 0 after 2 decays.
Countdown CountDown(uint8_t v) {
  Countdown c{LED_Lit(v), 0, 0, false};
  // The mask test stops at 0 and 1, which LED_Decay leaves unchanged; without it a start of 0 or 1
  // would loop forever.
  while (LED_Lit(v) == c.shown && (v & 0xFE) != 0) {
    v = LED_Decay(v);
    ++c.decays;
  }
  while ((v & 0xFE) != 0) v = LED_Decay(v);
  c.settles = v;
  c.then_shown = LED_Lit(v);
  return c;
}

TEST(LogicLedByte, LitRuleOverAllValues) {
  // An int counter, because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int v = 0; v < 256; ++v) {
    const bool want = v == 1 || (v >= 2 && v % 2 == 0);
    EXPECT_EQ(LED_Lit(static_cast<uint8_t>(v)), want) << "v = " << v;
  }
}

// Taking away 2 never alters bit 0, so that bit decides where a byte settles: 21 runs down to 1,
// 20 to 0.
TEST(LogicLedByte, DecayRemovesTwoAndKeepsBaseState) {
  EXPECT_EQ(LED_Decay(0), 0);
  EXPECT_EQ(LED_Decay(1), 1);
  for (int v = 2; v < 256; ++v) {
    EXPECT_EQ(LED_Decay(static_cast<uint8_t>(v)), v - 2) << "v = " << v;
  }
}

struct CountdownCase {
  uint8_t start;
  bool shown;
  int decays;
  uint8_t settles;
};

class LogicLedCountdown : public testing::TestWithParam<CountdownCase> {};

TEST_P(LogicLedCountdown, ShowsThenSettles) {
  const auto& c = GetParam();
  const Countdown got = CountDown(c.start);
  EXPECT_EQ(got.shown, c.shown);
  EXPECT_EQ(got.decays, c.decays);
  EXPECT_EQ(got.settles, c.settles);
  // A byte that settles at 1 ends lit and one at 0 ends dark, so the table needs no column for it.
  EXPECT_EQ(got.then_shown, c.settles == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogicLedCountdown,
    testing::Values(CountdownCase{0, false, 0, 0}, CountdownCase{1, true, 0, 1},
                    CountdownCase{2, true, 1, 0}, CountdownCase{3, false, 1, 1},
                    CountdownCase{255, false, 127, 1}, CountdownCase{254, true, 127, 0},
                    CountdownCase{21, false, 10, 1}, CountdownCase{20, true, 10, 0},
                    CountdownCase{11, false, 5, 1}, CountdownCase{12, true, 6, 0},
                    CountdownCase{101, false, 50, 1}, CountdownCase{10, true, 5, 0},
                    // 1 + 13 x 20 wraps to 5.
                    CountdownCase{static_cast<uint8_t>(1 + 13 * 20), false, 2, 1}),
    [](const testing::TestParamInfo<CountdownCase>& i) {
      // Names come from the start value alone, so each start may appear once; the wrapped case is
      // from_5.
      return "from_" + std::to_string(i.param.start);
    });

TEST(LogicLedByte, ReceiveCallbackAddsTwentyWrappingAndIgnoresTheHandle) {
  fake::Reset();
  LED_RTxD = 1;
  std::vector<uint8_t> seen;
  for (int i = 0; i < 13; ++i) {
    HAL_UART_RxCpltCallback(nullptr);  // must not look at the handle
    seen.push_back(static_cast<uint8_t>(LED_RTxD));
  }
  // The sums are 1 + 20 = 21 after one call, 1 + 12 x 20 = 241 after twelve, and 261 - 256 = 5
  // after thirteen.
  EXPECT_EQ(seen.front(), 21);
  EXPECT_EQ(seen[11], 241);
  EXPECT_EQ(seen.back(), 5);
  // The OR is 0 only if all five bytes kept their reset value, so the callback changed none of
  // them.
  EXPECT_EQ(LED_Ar | LED_Cd | LED_Noise | IN_Stat | RxD_Byte[0], 0);
  EXPECT_TRUE(fake::timeline.empty());
}

}  // namespace
