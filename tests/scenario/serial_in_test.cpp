// Bytes into the board and the two inputs: what LED_RTxD shows, checked slot by slot against the
// LED byte arithmetic (decay in every phase-1 tick, +20 per received byte, shown in phase 2).
#include <algorithm>
#include <cstdint>

#include "trace.h"

namespace sim::scenario {
namespace {

const Time kBit = period_of(output_board().serial.baud);
// The receiver has the byte at the centre of the stop bit; the callback follows within
// microseconds.
const Time kToComplete = kBit * 19 / 2;

bool lit(std::uint8_t v) {
  return ((v & 0xFE) == 0) != ((v & 1) == 0);
}

// Shown state of LED_RTxD per scan cycle, as the byte arithmetic predicts it from the times the
// received bytes complete (none may fall within microseconds of a phase-1 tick: that is the
// sweep's business).
std::vector<bool> predicted_rtxd(const Rig& rig, const std::vector<Time>& completions,
                                 long cycles) {
  std::vector<bool> shown;
  std::uint8_t v = 1;  // main sets it before the second tick
  std::size_t next = 0;
  for (long c = 0; c < cycles; ++c) {
    for (int phase = 0; phase < 4; ++phase) {
      const Time t = rig.tick(4 * c + phase);
      while (next < completions.size() && completions[next] < t) v = std::uint8_t(v + 20), ++next;
      if (phase == 1 && (v & 0xFE)) v = std::uint8_t(v - 2);
      if (phase == 2) shown.push_back(lit(v));
    }
  }
  return shown;
}

// Observed: LED_RTxD conducted in cycle c's phase-2 slot.
std::vector<bool> observed_rtxd(const Rig& rig, long cycles) {
  std::vector<bool> shown(cycles, false);
  for (Time t : rig.trace.rises("LED_RTxD")) {
    const long c = long((t - rig.scan) / (16 * kMs));
    if (c < cycles) shown[c] = true;
  }
  return shown;
}

void expect_same_slots(const std::vector<bool>& want, const std::vector<bool>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t c = 0; c < want.size(); ++c)
    EXPECT_EQ(got[c], want[c]) << "LED_RTxD in cycle " << c
                               << (want[c] ? " should be lit" : " should be dark");
}

// Distance of t from the nearest phase-1 tick.
Time from_decay(const Rig& rig, Time t) {
  const Time rel = (t - rig.tick(1)) % (16 * kMs);
  return std::min(rel, 16 * kMs - rel);
}

TEST(ScenarioSerialIn, EveryByteFlashesRtxdDarkFor144To160MsWhateverItsMark) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  Rig rig(board_config());
  struct Case {
    std::uint8_t byte;
    RxMark mark;
    Time in_cycle;  // where in the scan cycle the byte completes
  };
  const Case cases[] = {
      {0x55, RxMark::None, 4 * kMs + 300 * kUs},
      {0xA3, RxMark::None, 6 * kMs},
      {0xA3, RxMark::Framing, 1 * kMs},
      {0x7E, RxMark::Framing, 9 * kMs},
      {0x00, RxMark::Break, 5 * kMs},
      {0xFF, RxMark::Break, 15 * kMs},
      {0x3C, RxMark::Noise, 4 * kMs + 100 * kUs},
      {0xC3, RxMark::Noise, 12 * kMs},
  };
  std::vector<Time> completions;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Time done = rig.tick(4 * (5 + 12 * long(i))) + cases[i].in_cycle;
    ASSERT_GT(from_decay(rig, done), 80 * kUs);
    rig.machine.uart_send(done - kToComplete, cases[i].byte, cases[i].mark);
    completions.push_back(done);
  }
  const long cycles = 5 + 12 * long(std::size(cases)) + 4;
  rig.machine.run_until(rig.tick(4 * cycles));

  ASSERT_EQ(rig.machine.uart_in().size(), std::size(cases));
  expect_same_slots(predicted_rtxd(rig, completions, cycles), observed_rtxd(rig, cycles));
  // Dark from the byte until the tenth decay after it: 144 to 160 ms.
  const auto lit_slots = rig.trace.rises("LED_RTxD");
  for (std::size_t i = 0; i < completions.size(); ++i) {
    const auto after = rig.trace.between(lit_slots, completions[i], kNever);
    ASSERT_FALSE(after.empty());
    const Time relit_decay = after.front() - 4 * kMs;  // the phase-1 tick before the lit slot
    const double dark = ms(relit_decay - completions[i]);
    EXPECT_GE(dark, 144.0 - 0.05) << i;
    EXPECT_LE(dark, 160.0) << i;
  }
}

// The peer's marks reach the chip's receiver as the line errors they stand for: the flags
// seen in USART1 ISR between the stop-bit sample and the interrupt that clears them.
TEST(ScenarioSerialIn, MarksReachTheReceiverAsLineErrors) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  constexpr std::uint32_t kFe = 1u << 1, kNf = 1u << 2, kRxne = 1u << 5;
  const struct {
    RxMark mark;
    std::uint32_t flags;
  } cases[] = {{RxMark::None, kRxne},
               {RxMark::Noise, kRxne | kNf},
               {RxMark::Framing, kRxne | kFe},
               {RxMark::Break, kRxne | kFe}};
  Rig rig(board_config());
  Time at = rig.tick(8) + 1 * kMs;
  for (const auto& c : cases) {
    rig.machine.uart_send(at, 0x3C, c.mark);
    std::uint32_t seen = 0;
    for (Time t = at + 9 * kBit; t < at + 10 * kBit; t += kUs / 4) {
      rig.machine.run_until(t);
      seen |= *rig.machine.peek32(0x4001381C) & (kFe | kNf | kRxne);
    }
    EXPECT_EQ(seen, c.flags) << "mark " << int(c.mark);
    at += 20 * kMs;
  }
}

// 103 bytes back to back (62 ms): the byte wraps modulo 256 eight times, the LED flickers,
// then settles lit a few decays after the stream. Not one byte is lost at the full line rate,
// also while the loop is blocked sending the first heartbeat (788 ms) in the middle of it.
struct StreamCase {
  const char* name;
  long start_tick;
};
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}
class ScenarioStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ScenarioStream, StreamOfBytesWrapsAndSettles) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  Rig rig(board_config());
  const int n = 103;
  Time start = rig.tick(GetParam().start_tick) + 1 * kMs;
  std::vector<Time> completions;
  for (;; start += 37 * kUs) {  // a start where no byte completes right at a decay
    completions.clear();
    bool clear = true;
    for (int i = 0; i < n; ++i) {
      completions.push_back(start + i * 10 * kBit + kToComplete);
      clear = clear && from_decay(rig, completions.back()) > 60 * kUs;
    }
    if (clear) break;
  }
  for (int i = 0; i < n; ++i) rig.machine.uart_send(start, std::uint8_t(i));
  const long cycles = GetParam().start_tick / 4 + 12;
  rig.machine.run_until(rig.tick(4 * cycles));

  ASSERT_EQ(rig.machine.uart_in().size(), std::size_t(n));
  EXPECT_EQ(rig.machine.uart_in().back().first, start + (n - 1) * 10 * kBit)
      << "frames back to back";
  const auto want = predicted_rtxd(rig, completions, cycles);
  expect_same_slots(want, observed_rtxd(rig, cycles));
  EXPECT_TRUE(want.back()) << "the arithmetic itself settles lit";
  EXPECT_TRUE(rig.machine.led_shown(2));
  for (const auto& [t, byte] : rig.machine.uart_out()) {
    if (t > rig.scan) {
      EXPECT_EQ(byte, 0x0A) << "heartbeat at " << ms(t - rig.scan) << " ms";
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Streams, ScenarioStream,
                         ::testing::Values(StreamCase{"quiet_loop", 20},
                                           StreamCase{"across_heartbeat", 194}),
                         [](const auto& info) { return std::string(info.param.name); });

// The inputs override the LED: PC14 low stores 0 (dark), PC13 low stores 1 (lit); a byte while
// PC14 is low leaves no trace. PC14 is also the LED's anode: a hold that starts in a cycle darkens
// that cycle's slot already, since the closed switch is stronger than the output driving it high.
TEST(ScenarioSerialIn, InputsHoldRtxdAndHideBytes) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  Rig rig(board_config());
  struct Hold {
    const char* label;
    long from_cycle, to_cycle;
  };
  const Hold holds[] = {
      {"LED_2__4_", 10, 30},  // dark, and stays dark after release (the byte rests at 0)
      {"PC13", 40, 50},       // lit again, and stays lit
      {"PC14", 60, 70},       // dark
  };
  // Held from a phase-2 tick: sampled in that cycle's phase 3, shown from the next cycle.
  for (const Hold& h : holds)
    rig.machine.hold_pin(h.label, true, rig.tick(4 * h.from_cycle + 2),
                         rig.tick(4 * h.to_cycle + 2));
  rig.machine.uart_send(rig.tick(4 * 20) + 6 * kMs, 0x42);  // during the first PC14 hold
  const long cycles = 80;
  rig.machine.run_until(rig.tick(4 * cycles));

  const auto got = observed_rtxd(rig, cycles);
  for (long c = 0; c < cycles; ++c)
    EXPECT_EQ(got[c], c < 10 || (c > 40 && c < 60)) << "cycle " << c;
  EXPECT_EQ(rig.trace.at("LED_2__4_", rig.tick(4 * 20 + 3) + 1 * kUs), Level::Low)
      << "held input reads low";
  EXPECT_EQ(rig.trace.at("LED_2__4_", rig.tick(4 * 35 + 3) + 1 * kUs), Level::High)
      << "released: pull-up";
}

// Both inputs low: the firmware stores LED_RTxD lit (from dark as from lit) and drives its
// anode PC14 high in every slot, but the closed switch holds the line low, so the LED stays dark;
// LED_Cd, whose anode is PC13, stays dark during the hold too. Each slot's drive against a
// switch is a contention event, started and ended.
TEST(ScenarioSerialIn, BothInputsLowDriveRtxdIntoTheSwitchesAndStayDark) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  Rig rig(board_config());
  std::vector<ContentionEvent> fights;
  rig.machine.on_event([&](const BoardEvent& e) {
    if (const auto* c = std::get_if<ContentionEvent>(&e)) fights.push_back(*c);
  });
  rig.machine.hold_pin("PC14", true, rig.tick(4 * 5 + 2), rig.tick(4 * 10 + 2));  // dark first
  const Time hold = rig.tick(4 * 20 + 2);
  rig.machine.hold_pin("PC14", true, hold, std::nullopt);
  rig.machine.hold_pin("PC13", true, hold, std::nullopt);
  const long cycles = 120;
  rig.machine.run_until(rig.tick(4 * cycles));
  const auto got = observed_rtxd(rig, cycles);
  for (long c = 0; c < cycles; ++c) EXPECT_EQ(got[c], c < 5) << "cycle " << c;
  EXPECT_TRUE(rig.trace.between(rig.trace.rises("LED_Cd"), hold, kNever).empty());

  // From the cycle after the hold on, PC14 is driven high into its switch once per cycle.
  std::vector<long> pc14_cycles;
  for (const ContentionEvent& f : fights) {
    EXPECT_FALSE(f.driven_high && f.level_high) << f.pin << ": the switch wins";
    if (f.duration) {
      EXPECT_GT(*f.duration, 0u);
      continue;
    }
    if (f.pin == "PC14" && f.driven_high && f.time > hold) {
      EXPECT_EQ(f.holder, "switch LED_2__4_");
      EXPECT_EQ(f.signal, "LED_2__4_");
      pc14_cycles.push_back(long((f.time - rig.scan) / (16 * kMs)));
    }
  }
  for (long c = 21; c < cycles; ++c)
    EXPECT_NE(std::find(pc14_cycles.begin(), pc14_cycles.end(), c), pc14_cycles.end())
        << "no drive into PC14's switch in cycle " << c;
  EXPECT_EQ(rig.machine.stats().contentions,
            std::count_if(fights.begin(), fights.end(), [](const auto& f) { return !f.duration; }));
}

}  // namespace
}  // namespace sim::scenario
