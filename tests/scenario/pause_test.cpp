// Machine::pause: a sink ends the run at the event it waited for, and a paused run goes on to the
// same cycle and instruction counts as one run straight through.
#include "trace.h"

namespace sim::scenario {
namespace {

TEST(ScenarioPause, EndsTheRunAtTheEventAndChangesNothingElse) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  const Time end = 2 * kTicksPerSecond;

  Machine straight(board_config());
  straight.run_until(end);

  Machine paused(board_config());
  std::vector<Time> bytes;  // when each heartbeat byte was decoded
  paused.on_event([&](const BoardEvent& e) {
    if (std::holds_alternative<UartOutEvent>(e)) {
      bytes.push_back(time_of(e));
      paused.pause();
    }
  });
  std::vector<Time> returns;
  while (paused.now() < end && !paused.stopped()) {
    paused.run_until(end);
    returns.push_back(paused.now());
  }

  // Heartbeats at 788 ms and 1668 ms: the run came back at each, at the scheduler event that
  // decoded the byte, before anything later ran.
  ASSERT_EQ(bytes.size(), 2u);
  ASSERT_EQ(returns.size(), 3u);
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(returns[i], bytes[i]);
  EXPECT_GE(returns.back(), end);  // a run ends with the instruction that reaches its end
  EXPECT_LT(returns.back(), end + kUs);
  EXPECT_EQ(paused.stats().cycles, straight.stats().cycles);
  EXPECT_EQ(paused.stats().instructions, straight.stats().instructions);

  paused.pause();  // outside a run: the next run is not cut short
  paused.run_until(end + kMs);
  EXPECT_GE(paused.now(), end + kMs);
}

}  // namespace
}  // namespace sim::scenario
