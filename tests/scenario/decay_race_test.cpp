// No update lost between the scan's decay of LED_RTxD and a received byte's +20: a second byte
// completes at every point across the phase-1 tick that decays the first byte's flash.
#include <cstdint>

#include "trace.h"

namespace sim::scenario {
namespace {

const Time kBit = period_of(output_board().serial.baud);
constexpr Time kCycle = kTicksPerSecond / 48'000'000;  // one core clock

// Offset of the second byte's stop-bit centre from the phase-1 tick, in core clocks.
class ScenarioDecayRace : public ::testing::TestWithParam<int> {};

TEST_P(ScenarioDecayRace, SecondByteAcrossTheDecayKeepsBothUpdates) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  Rig rig(board_config());
  // Byte A completes 1 ms after tick 1: 1 + 20 = 21, dark from cycle 0's phase-2 slot.
  rig.machine.uart_send(rig.tick(1) + 1 * kMs - kBit * 19 / 2, 0xA5);
  // Byte B around tick 5, the first decay of A's flash: 21 - 2 + 20 in either order.
  const Time b_stop = rig.tick(5) + Time(GetParam()) * kCycle - 8 * kUs;
  rig.machine.uart_send(b_stop - kBit * 19 / 2, 0x5A);
  const long cycles = 22;
  rig.machine.run_until(rig.tick(4 * cycles));

  // 41 takes 20 decays (ticks 5, 9, ..., 81) to reach 1: dark in cycles 0..19, lit from 20.
  // A lost +20 relights it at cycle 10; a lost decay keeps it dark through cycle 20.
  std::vector<bool> lit(cycles, false);
  for (Time t : rig.trace.rises("LED_RTxD"))
    if (t >= rig.scan && t < rig.tick(4 * cycles)) lit[(t - rig.scan) / (16 * kMs)] = true;
  for (long c = 0; c < cycles; ++c) EXPECT_EQ(lit[c], c >= 20) << "cycle " << c;
  EXPECT_EQ(rig.machine.uart_in().size(), 2u);
}

// Stop-bit centres from 8 us before to 2 us after the tick: every sixth core clock throughout
// (a read-modify-write left open takes about seven clocks, so no such window is skipped), and
// every single clock through the 2.5 us, ending about 2 us before the tick, in which the
// receive callback falls into the scan's decay of LED_RTxD.
std::vector<int> offsets() {
  std::vector<int> v;
  for (int c = 0; c < 10 * 48; c += (c >= 288 && c < 408) ? 1 : 6) v.push_back(c);
  return v;
}
INSTANTIATE_TEST_SUITE_P(Sweep, ScenarioDecayRace, ::testing::ValuesIn(offsets()));

}  // namespace
}  // namespace sim::scenario
