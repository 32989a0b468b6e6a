// The clock of record and its event queue: ordering, cancelling, and the ns conversions.
#include "soc/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "soc/state.h"
#include "soc/time.h"

namespace sim {
namespace {

// Records each firing as its argument's letter.
struct Recorder {
  Scheduler s;
  std::string order;
  Recorder() {
    s.on(EventKind::Test, [this](Time, const Event& e) { order += static_cast<char>(e.arg); });
  }
};

TEST(Scheduler, FiresInTimeOrderTiesInSchedulingOrderAndSkipsCancelled) {
  Recorder r;
  Scheduler& s = r.s;
  s.at(30, EventKind::Test, 'c');
  s.at(10, EventKind::Test, 'a');
  const auto dropped = s.at(10, EventKind::Test, 'x');
  s.at(10, EventKind::Test, 'b');
  s.cancel(dropped);
  EXPECT_EQ(s.next_time(), 10u);

  s.advance_to(10);
  s.fire_due();
  EXPECT_EQ(r.order, "ab");
  EXPECT_EQ(s.next_time(), 30u);

  s.cancel(dropped);  // already gone: ignored
  s.advance_to(30);
  s.fire_due();
  EXPECT_EQ(r.order, "abc");
  EXPECT_EQ(s.next_time(), kNever);
}

TEST(Scheduler, EventsScheduledForNowOrThePastFireInTheSameRound) {
  Scheduler s;
  std::vector<std::pair<Time, Time>> seen;  // (now, when)
  s.on(EventKind::Test, [&](Time now, const Event& e) {
    seen.emplace_back(now, e.when);
    if (e.arg == 0) s.at(50, EventKind::Test, 1);  // clamped to now
  });
  s.advance_to(100);
  s.at(100, EventKind::Test, 0);
  s.fire_due();
  EXPECT_EQ(seen, (std::vector<std::pair<Time, Time>>{{100, 100}, {100, 100}}));
}

TEST(Scheduler, SavedEventsFireInTheSameOrderAfterLoading) {
  Recorder a;
  for (const char c : std::string("dbeac"))
    a.s.at(c == 'e' ? 20 : 10 + (c - 'a'), EventKind::Test, c);
  a.s.cancel(a.s.at(11, EventKind::Test, 'x'));
  a.s.advance_to(5);
  StateWriter w;
  a.s.save(w);

  Recorder b;
  StateReader rd(w.bytes());
  b.s.load(rd);
  EXPECT_TRUE(rd.at_end());
  EXPECT_EQ(b.s.now(), 5u);
  StateWriter again;
  b.s.save(again);
  EXPECT_EQ(again.bytes(), w.bytes()) << "a loaded queue saves as the same bytes";
  // New events keep their place after the loaded ones at the same time.
  a.s.at(13, EventKind::Test, 'f');
  b.s.at(13, EventKind::Test, 'f');
  for (Recorder* r : {&a, &b}) {
    r->s.advance_to(30);
    r->s.fire_due();
  }
  EXPECT_EQ(a.order, "abcdfe");
  EXPECT_EQ(b.order, a.order);
}

TEST(Scheduler, DamagedStatesAreRefusedByName) {
  Scheduler s;
  s.at(10, EventKind::Test, 1);
  StateWriter w;
  s.save(w);
  const std::vector<std::uint8_t> good = w.bytes();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  std::vector<std::uint8_t> cut(good.begin(), good.end() - 3);
  std::vector<std::uint8_t> kind = good;
  kind[kind.size() - 9] = 0xEE;  // the event's kind, before its 8-byte argument
  const Case cases[] = {
      {"truncated", cut, "truncated"},
      {"no state", {'h', 'e', 'l', 'l', 'o'}, "truncated before section 'scheduler'"},
      {"bad kind", kind, "out of range"},
  };
  for (const Case& c : cases) {
    Scheduler t;
    StateReader r(c.bytes);
    try {
      t.load(r);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
    EXPECT_EQ(t.next_time(), kNever) << c.name << ": nothing loaded";
  }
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
