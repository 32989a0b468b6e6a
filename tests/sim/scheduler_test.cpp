// The clock of record and its event queue: ordering, cancelling, and the ns conversions.
#include "soc/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soc/time.h"

namespace sim {
namespace {

TEST(Scheduler, FiresInTimeOrderTiesInSchedulingOrderAndSkipsCancelled) {
  Scheduler s;
  std::string order;
  s.at(30, [&](Time) { order += 'c'; });
  s.at(10, [&](Time) { order += 'a'; });
  const auto dropped = s.at(10, [&](Time) { order += 'x'; });
  s.at(10, [&](Time) { order += 'b'; });
  s.cancel(dropped);
  EXPECT_EQ(s.next_time(), 10u);

  s.advance_to(10);
  s.fire_due();
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(s.next_time(), 30u);

  s.cancel(dropped);  // already gone: ignored
  s.advance_to(30);
  s.fire_due();
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(s.next_time(), kNever);
}

TEST(Scheduler, EventsScheduledForNowOrThePastFireInTheSameRound) {
  Scheduler s;
  std::vector<Time> seen;
  s.advance_to(100);
  s.at(100, [&](Time now) {
    seen.push_back(now);
    s.at(50, [&](Time later) { seen.push_back(later); });  // clamped to now
  });
  s.fire_due();
  EXPECT_EQ(seen, (std::vector<Time>{100, 100}));
}

TEST(Time, NanosecondsRoundTripAndClockPeriodsAreExact) {
  for (std::uint64_t ns : {0ull, 1ull, 999ull, 788'004'321ull, 68'000'000'000ull})
    EXPECT_EQ(to_ns(from_ns(ns)), ns) << ns;
  // Every PLL output (4 MHz x 2..16) has a whole period, and so every division of it by a
  // power of two (the prescalers) or by an integer (a timer's PSC + 1, a baud divider).
  for (std::uint64_t m = 2; m <= 16; ++m) EXPECT_EQ(kTicksPerSecond % (4'000'000 * m), 0u) << m;
  EXPECT_EQ(period_of(48'000'000) * 48'000'000, kTicksPerSecond);
}

TEST(Time, RoundingAndBudgetsSaturateInsteadOfWrapping) {
  struct Case {
    Time a, b, sum, product, up;
  };
  const Case cases[] = {
      {0, 1, 1, 0, 0},
      {7, 2, 9, 14, 4},
      {kNever, 0, kNever, 0, kNever},  // nothing to add: kNever / 0 is never asked for
      {kNever - 1, 1, kNever, kNever - 1, kNever - 1},
      {kNever - 16, 360360, kNever, kNever, 51'189'765'994'310},  // near the top
      {51'189'765'994'310, 360360, 51'189'765'994'310 + 360360, 51'189'765'994'310ULL * 360360,
       142'051'743},
      {kNever / 2 + 1, 2, kNever / 2 + 3, kNever, kNever / 4 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sat_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(sat_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    if (c.b != 0) {
      EXPECT_EQ(div_up(c.a, c.b), c.up) << c.a << " / " << c.b;
    }
  }
}

}  // namespace
}  // namespace sim
