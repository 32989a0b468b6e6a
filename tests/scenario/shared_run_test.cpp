// One run of the board, observed by many tests: 3.2 s of walking output, heartbeat, LED
// multiplex and the registers the bring-up leaves behind, kept as they were at 3.2 s; then on
// to 10 s for the pinned cycle and instruction counts.
#include <bit>
#include <map>

#include "trace.h"

namespace sim::scenario {
namespace {

// What the tests look at, as it was at the end of the observed span.
struct Observed {
  explicit Observed(const Rig& rig)
      : trace(rig.trace),
        stats(rig.machine.stats()),
        uart_out(rig.machine.uart_out()),
        ar_shown(rig.machine.led_shown(0)) {}
  Trace trace;
  Stats stats;
  std::vector<std::pair<Time, std::uint8_t>> uart_out;
  bool ar_shown;
};

class ScenarioRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!images_present()) return;
    events_ = new std::vector<BoardEvent>;
    MachineConfig cfg = board_config();
    rig_ = new Rig(cfg);
    rig_->machine.on_event([](const BoardEvent& e) {
      if (!observed_) events_->push_back(e);
    });
    log_from_ = rig_->machine.now();
    rig_->machine.run_until(rig_->scan + 3200 * kMs);
    observed_ = new Observed(*rig_);
    rig_->machine.run_until(10 * kTicksPerSecond);
  }
  static void TearDownTestSuite() {
    delete observed_;
    observed_ = nullptr;
    delete rig_;
    rig_ = nullptr;
    delete events_;
    events_ = nullptr;
  }
  void SetUp() override {
    if (!rig_) FAIL() << missing_images();
    ASSERT_FALSE(rig_->machine.stopped()) << rig_->machine.stats().stop;
    ASSERT_NE(rig_->scan, kNever) << "the scan never started";
  }
  static Rig* rig_;
  static Observed* observed_;
  static std::vector<BoardEvent>* events_;  // from log_from_ on, just after the scan started
  static Time log_from_;
  const Trace& trace() const { return observed_->trace; }
  const Observed& observed() const { return *observed_; }
  Time tick(long k) const { return rig_->tick(k); }
  Machine& machine() const { return rig_->machine; }
};
Rig* ScenarioRun::rig_ = nullptr;
Observed* ScenarioRun::observed_ = nullptr;
std::vector<BoardEvent>* ScenarioRun::events_ = nullptr;
Time ScenarioRun::log_from_ = 0;

// 10 s from power-up take exactly these counts at zero wait states; a change in either is a
// change in the core's timing or in what the firmware executes.
TEST_F(ScenarioRun, TenSecondsTakeThePinnedCycleAndInstructionCounts) {
  const Stats st = machine().stats();
  // The core stops at the first instruction boundary at or past the end.
  EXPECT_GE(st.sim_time, 10 * kTicksPerSecond);
  EXPECT_LT(st.sim_time, 10 * kTicksPerSecond + kUs);
  EXPECT_EQ(st.cycles, 479'990'076u);
  EXPECT_EQ(st.instructions, 264'276'353u);
  EXPECT_EQ(st.stop, "time");
}

// Expected rise of each gate in the first pass: Gate01 in the first pass of the loop, Gate02
// at the fifth decay (tick 17); then each odd gate stays on 80 ms and each even one 96 ms.
Time expected_rise_offset(int gate) {
  if (gate == 1) return 0;
  Time t = 17 * 4 * kMs;
  for (int g = 2; g < gate; ++g) t += (g % 2 ? 80 : 96) * kMs;
  return t;
}

TEST_F(ScenarioRun, WalkingOutputKeepsTheEightyNinetySixRhythm) {
  std::vector<Time> rise(34), fall(34);
  for (int g = 1; g <= 32; ++g) {
    const auto r = trace().rises(gate_name(g));
    ASSERT_FALSE(r.empty()) << gate_name(g) << " never went high";
    rise[g] = r.front();
  }
  // Gate01 a few microseconds after the scan starts, every later gate on the rhythm.
  EXPECT_LT(rise[1] - rig_->scan, kSlack);
  for (int g = 2; g <= 32; ++g) {
    const Time want = rig_->scan + expected_rise_offset(g);
    EXPECT_NEAR(ms(rise[g]), ms(want), ms(kSlack)) << gate_name(g);
  }
  EXPECT_NEAR(ms(rise[2] - rig_->scan), 68.0, ms(kSlack));
  // Odd gates stay on 80 ms (LED_Cd dark: no Cd slot lit), even ones 96 ms (six Cd slots lit);
  // the very first Gate01 only 68 ms, as the scan started with it.
  const auto cd = trace().rises("LED_Cd");
  for (int g = 1; g <= 32; ++g) {
    const Time off = Trace::first_after(trace().falls(gate_name(g)), rise[g]);
    ASSERT_NE(off, kNever) << gate_name(g);
    EXPECT_NEAR(ms(off - rise[g]), g == 1 ? 68.0 : g % 2 ? 80.0 : 96.0, ms(kSlack)) << gate_name(g);
    EXPECT_EQ(trace().between(cd, rise[g], off).size(), g % 2 ? 0u : 6u) << gate_name(g);
  }
  // The pass repeats after 2816 ms, Gate01 straight after Gate32, then on for 80 ms.
  const auto again = trace().rises("Gate01");
  const auto g02 = trace().rises("Gate02");
  ASSERT_GE(again.size(), 2u);
  ASSERT_GE(g02.size(), 2u);
  EXPECT_NEAR(ms(g02[1] - g02[0]), 2816.0, ms(kSlack));
  EXPECT_NEAR(ms(g02[1] - again[1]), 80.0, ms(kSlack));
  const Time g32_off = Trace::first_after(trace().falls("Gate32"), rise[32]);
  EXPECT_LE(again[1], g32_off) << "an empty step between Gate32 and Gate01";
  std::uint64_t rises = 0;
  for (int g = 1; g <= 32; ++g) rises += trace().rises(gate_name(g)).size();
  EXPECT_EQ(observed().stats.gate_steps, rises);
  EXPECT_EQ(rises, 32u + 5u);  // one pass and Gate01..Gate05 of the next
}

// Replays every gate edge: two gates are high together only for microseconds, and only at the
// three steps whose gates sit on ports written one after the other in the wrong order.
TEST_F(ScenarioRun, TwoGatesHighOnlyBetweenPortWritesAtTheNamedCrossings) {
  struct GateEdge {
    Time t;
    int gate;
    bool high;
  };
  std::vector<GateEdge> all;
  for (int g = 1; g <= 32; ++g)
    for (const auto& e : trace().edges(gate_name(g))) all.push_back({e.t, g, e.v == Level::High});
  std::stable_sort(all.begin(), all.end(),
                   [](const GateEdge& a, const GateEdge& b) { return a.t < b.t; });

  std::uint32_t word = 0;
  // (lower gate, higher gate) -> total time both high
  std::map<std::pair<int, int>, Time> overlaps;
  Time since = 0;
  bool empty_after_start = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const GateEdge& e = all[i];
    if (std::popcount(word) == 2) {
      const int a = std::countr_zero(word) + 1, b = 32 - std::countl_zero(word);
      overlaps[{a, b}] += e.t - since;
    }
    if (e.high)
      word |= 1u << (e.gate - 1);
    else
      word &= ~(1u << (e.gate - 1));
    EXPECT_LE(std::popcount(word), 2) << "at " << ms(e.t) << " ms";
    // An empty moment lasting past the port writes (other edges at the same instant aside).
    if (word == 0 && e.t > rig_->scan && i + 1 < all.size() && all[i + 1].t - e.t > 10 * kUs)
      empty_after_start = true;
    since = e.t;
  }
  EXPECT_FALSE(empty_after_start) << "a step left all gates low";
  const std::pair<int, int> crossings[] = {{17, 18}, {24, 25}, {1, 32}};
  ASSERT_EQ(overlaps.size(), 3u);
  for (auto c : crossings) {
    ASSERT_TRUE(overlaps.contains(c)) << c.first << "/" << c.second;
    EXPECT_GT(overlaps[c], 0u);
    EXPECT_LT(overlaps[c], 10 * kUs) << c.first << "/" << c.second;
  }
  // At the other port changes one gate drops before the next rises.
  for (auto [from, to] : {std::pair{8, 9}, {16, 17}, {21, 22}}) {
    const Time on = trace().rises(gate_name(to)).front();
    const Time off =
        Trace::first_after(trace().falls(gate_name(from)), trace().rises(gate_name(from)).front());
    EXPECT_LE(off, on) << from << " to " << to;
  }
}

// The transmit line decoded as a receiver sees it (inverted, 16 667 Bd).
TEST_F(ScenarioRun, HeartbeatEvery880MsAtTheLineRate) {
  const auto& out = observed().uart_out;
  ASSERT_EQ(out.size(), 3u);  // 788, 1668 and 2548 ms; the next falls after the run
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].second, 0x0A) << i;
    EXPECT_NEAR(ms(out[i].first - rig_->scan), 788.0 + 880.0 * i, 0.1) << i;
  }
  // Bit time from the edges of the first frame: 0x0A inverted has edges at 0,2,3,4,5,9 bits.
  const auto& tx = trace().edges("USART1_TX");
  std::vector<Time> frame;
  for (const auto& e : tx)
    if (e.t >= out[0].first && e.t < out[0].first + 700 * kUs) frame.push_back(e.t);
  ASSERT_EQ(frame.size(), 6u);
  const double bit = double(frame.back() - frame.front()) / 9.0;
  const double bits[] = {0, 2, 3, 4, 5, 9};
  for (std::size_t i = 0; i < frame.size(); ++i)
    EXPECT_NEAR(double(frame[i] - frame[0]), bits[i] * bit, bit / 100) << i;
  EXPECT_NEAR(double(kTicksPerSecond) / bit, 16667.0, 16667.0 * 0.001);
  // Idle low: low outside frames once the pin is set up.
  EXPECT_EQ(trace().at("USART1_TX", rig_->scan), Level::Low);
  EXPECT_EQ(trace().at("USART1_TX", out[0].first - 1), Level::Low);
  EXPECT_EQ(trace().at("USART1_TX", out[1].first + 700 * kUs), Level::Low);
}

TEST_F(ScenarioRun, NoiseLedLitForFiveSlotsAfterEachHeartbeat) {
  const auto noise = trace().rises("LED_Noise");
  const auto& out = observed().uart_out;
  ASSERT_GE(out.size(), 3u);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto lit = trace().between(noise, out[i].first, out[i].first + 100 * kMs);
    ASSERT_EQ(lit.size(), 5u) << "heartbeat " << i;
    EXPECT_LT(lit[0] - out[i].first, 16 * kMs) << "first slot after the transmission";
    for (std::size_t k = 1; k < lit.size(); ++k)
      EXPECT_NEAR(ms(lit[k] - lit[k - 1]), 16.0, ms(kSlack));
    seen += lit.size();
  }
  EXPECT_EQ(noise.size(), seen) << "LED_Noise lit outside the heartbeat flashes";
}

// Every conduction pulse sits in its LED's slot of the 4 ms grid and lasts one slot.
TEST_F(ScenarioRun, MultiplexShowsOneLedPerFourMsSlotInOrder) {
  const char* leds[] = {"LED_Ar", "LED_Noise", "LED_RTxD", "LED_Cd"};
  for (int phase = 0; phase < 4; ++phase) {
    const auto on = trace().rises(leds[phase]);
    const auto off = trace().falls(leds[phase]);
    ASSERT_FALSE(on.empty()) << leds[phase];
    for (std::size_t i = 0; i < on.size(); ++i) {
      const Time rel = on[i] - rig_->scan;
      const long k = long((rel + 2 * kMs) / (4 * kMs));
      EXPECT_EQ(k % 4, phase) << leds[phase] << " at " << ms(on[i]);
      EXPECT_LT(on[i] - tick(k), kSlack) << leds[phase];
      const Time end = Trace::first_after(off, on[i]);
      if (end != kNever) {
        EXPECT_NEAR(ms(end - on[i]), 4.0, ms(kSlack)) << leds[phase];
      }
    }
  }
  // LED_Ar in every phase-0 slot but the very first.
  const long cycles = long((observed().stats.sim_time - rig_->scan) / (16 * kMs));
  const auto ar = trace().between(trace().rises("LED_Ar"), rig_->scan, tick(4 * cycles));
  EXPECT_EQ(long(ar.size()), cycles - 1);
  EXPECT_GT(ar.front(), tick(3));
  EXPECT_LT(ar.front(), tick(4) + kSlack);
  // LED_Cd: dark for the 4 cycles to the first step (the scan started mid-count), then lit 6
  // cycles and dark 5, over and over.
  std::vector<bool> cd_lit(cycles, false);
  for (Time t : trace().between(trace().rises("LED_Cd"), rig_->scan, tick(4 * cycles)))
    cd_lit[(t - rig_->scan) / (16 * kMs)] = true;
  for (long c = 0; c < cycles; ++c)
    EXPECT_EQ(cd_lit[c], c >= 4 && (c - 4) % 11 < 6) << "cycle " << c;
  EXPECT_TRUE(observed().ar_shown);
}

TEST_F(ScenarioRun, BringUpLeavesTheRegisterValues) {
  struct Reg {
    const char* what;
    std::uint32_t address, mask, value;
  };
  const Reg regs[] = {
      {"TIM6 CR1", 0x40001000, ~0u, 0x81},
      {"TIM6 DIER", 0x4000100C, ~0u, 0x1},
      {"TIM6 PSC", 0x40001028, ~0u, 5},
      {"TIM6 ARR", 0x4000102C, ~0u, 3999},
      {"USART1 CR1", 0x40013800, ~0u, 0x12D},
      {"USART1 CR2", 0x40013804, ~0u, 0x20000},
      {"USART1 CR3", 0x40013808, ~0u, 0x1},
      {"USART1 BRR", 0x4001380C, ~0u, 180},
      {"TIM6 priority (IPR4)", 0xE000E410, 0xFF00, 0x8000},
      {"USART1 priority (IPR6)", 0xE000E418, 0xFF000000, 0},
      {"NVIC enables", 0xE000E100, ~0u, (1u << 17) | (1u << 27)},
      {"SysTick priority (SHPR3)", 0xE000ED20, 0xFF000000, 0},
      {"SysTick reload", 0xE000E014, ~0u, 47999},
      {"SysTick control", 0xE000E010, 7, 7},
      {"FLASH ACR latency, prefetch", 0x40022000, 0x17, 0x11},
      {"RCC CFGR (PLL x12 from HSI/2, APB /16, PLL selected)", 0x40021004, 0x3F87FF, 0x28070A},
      // Pins: gates outputs, PA9/PA10 USART1, PA13/PA14 as at reset; PC13/PC14 pulled up.
      {"GPIOA MODER", 0x48000000, ~0u, 0x69695555},
      {"GPIOA PUPDR", 0x4800000C, ~0u, 0x24000000},
      {"GPIOA OSPEEDR", 0x48000008, ~0u, 0x0C3C0000},
      {"GPIOA AFRH", 0x48000024, ~0u, 0x110},
      {"GPIOB MODER", 0x48000400, ~0u, 0x55555555},
      {"GPIOF MODER", 0x48001400, ~0u, 0x5005},
      {"GPIOC MODER (other than the LED lines)", 0x48000800, 0x03FFFFFF, 0},
      {"GPIOC PUPDR", 0x4800080C, ~0u, 0x14000000},
  };
  for (const Reg& r : regs) {
    const auto v = machine().peek32(r.address);
    ASSERT_TRUE(v.has_value()) << r.what;
    EXPECT_EQ(*v & r.mask, r.value) << r.what << std::hex << " reads 0x" << *v;
  }
  const auto scc = machine().symbol("SystemCoreClock");
  ASSERT_TRUE(scc.has_value());
  EXPECT_EQ(machine().peek32(*scc), 48'000'000u);
}

// The event log agrees with the signals: every gate edge, every byte, the LED slots' shown
// state changes; and the firmware never touches an unclocked or unknown register.
TEST_F(ScenarioRun, EventLogMatchesTheBoard) {
  std::size_t gate_edges = 0, bytes_out = 0;
  std::map<std::string, std::vector<LedEvent>> leds;
  for (const BoardEvent& e : *events_) {
    std::visit(
        Overloaded{
            [&](const GateEvent& g) {
              ++gate_edges;
              EXPECT_EQ(trace().at(g.name, g.time), g.high ? Level::High : Level::Low) << g.name;
              EXPECT_EQ(g.name, gate_name(g.gate));
            },
            [&](const UartOutEvent& u) {
              ++bytes_out;
              EXPECT_EQ(u.byte, 0x0A);
            },
            [&](const LedEvent& l) { leds[l.name].push_back(l); },
            [&](const AccessEvent& a) {
              ADD_FAILURE() << a.device << " 0x" << std::hex << a.address << ": " << a.detail;
            },
            [&](const CoreStopEvent& c) { ADD_FAILURE() << "stopped: " << c.reason; },
            [&](const UartInEvent&) { ADD_FAILURE() << "nothing was sent to the board"; },
            [&](const ContentionEvent& c) { ADD_FAILURE() << "contention on " << c.pin; },
            [&](const ChipResetEvent& r) { ADD_FAILURE() << "chip reset: " << r.cause; },
            [&](const UsartRxEvent&) { ADD_FAILURE() << "nothing was sent to the board"; },
            [&](const SwitchEvent&) { ADD_FAILURE() << "no input was switched"; },
        },
        e);
  }
  std::size_t edges_logged = 0;
  for (int g = 1; g <= 32; ++g)
    edges_logged += trace().between(trace().rises(gate_name(g)), log_from_, kNever).size() +
                    trace().between(trace().falls(gate_name(g)), log_from_, kNever).size();
  EXPECT_EQ(gate_edges, edges_logged);
  EXPECT_EQ(bytes_out, observed().uart_out.size());
  // LED_Ar comes on in the second cycle and stays; LED_RTxD lit from its first slot on;
  // LED_Noise flashes once per heartbeat (on, then off 5 slots later); LED_Cd 6 on, 5 off.
  ASSERT_EQ(leds["LED_Ar"].size(), 1u);
  EXPECT_TRUE(leds["LED_Ar"][0].lit);
  ASSERT_EQ(leds["LED_RTxD"].size(), 1u);
  ASSERT_EQ(leds["LED_Noise"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(leds["LED_Noise"][i].lit, i % 2 == 0);
  EXPECT_NEAR(ms(leds["LED_Noise"][1].time - leds["LED_Noise"][0].time), 80.0, 4.1);
  const auto& cd = leds["LED_Cd"];
  ASSERT_GE(cd.size(), 10u);
  for (std::size_t i = 1; i < cd.size(); ++i)
    EXPECT_NEAR(ms(cd[i].time - cd[i - 1].time), cd[i - 1].lit ? 96.0 : 80.0, 4.1) << i;
}

}  // namespace
}  // namespace sim::scenario
