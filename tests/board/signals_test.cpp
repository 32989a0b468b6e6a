// Named signal wires: order, lookup and change-only notification.
#include "board/signals.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <vector>

namespace sim {
namespace {

TEST(BoardSignals, NotifiesEverySubscriberOnlyOnChange) {
  Signals s;
  const SignalId a = s.add("A", Level::Z);
  const SignalId b = s.add("B", Level::Low);
  std::vector<std::tuple<SignalId, Level, Time>> seen1, seen2;
  // Both callbacks are registered before the first set, and each fills its own list, so a
  // subscription that replaced the earlier one would leave seen1 empty.
  s.subscribe([&](SignalId id, Level v, Time t) { seen1.emplace_back(id, v, t); });
  s.subscribe([&](SignalId id, Level v, Time t) { seen2.emplace_back(id, v, t); });

  s.set(a, Level::Z, 1);  // unchanged: silent
  s.set(a, Level::High, 2);
  s.set(a, Level::High, 3);  // unchanged again
  s.set(b, Level::Z, 4);
  s.set(a, Level::Low, 5);

  // Five set calls give three reports, in call order across both signals. Comparing whole lists
  // also catches an extra or reordered report.
  const std::vector<std::tuple<SignalId, Level, Time>> want = {
      {a, Level::High, 2}, {b, Level::Z, 4}, {a, Level::Low, 5}};
  EXPECT_EQ(seen1, want);
  EXPECT_EQ(seen2, want);
  EXPECT_EQ(s.value(a), Level::Low);
  EXPECT_EQ(s.value(b), Level::Z);
}

TEST(BoardSignals, LooksUpByNameAndRejectsDuplicates) {
  Signals s;
  s.add("Gate01", Level::Z);
  const SignalId tx = s.add("USART1_TX", Level::Low);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.find("USART1_TX"), tx);
  EXPECT_EQ(s.name(tx), "USART1_TX");
  // A prefix of a registered name is no match.
  EXPECT_FALSE(s.find("USART1").has_value());
  // The size check after the throw shows that a rejected add leaves no entry behind.
  EXPECT_THROW(s.add("Gate01", Level::Low), std::invalid_argument);
  EXPECT_EQ(s.size(), 2u);
}

}  // namespace
}  // namespace sim
