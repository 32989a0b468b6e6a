// Boot and clocks: the first pass of the loop, start-up with random SRAM, and the two clock faults.
#include <cstdint>

#include "trace.h"

namespace sim::scenario {
namespace {

std::optional<std::uint8_t> peek8(Machine& m, std::uint32_t addr) {
  const auto w = m.peek32(addr & ~3u);
  if (!w) return std::nullopt;
  return std::uint8_t(*w >> (8 * (addr & 3)));
}

std::optional<std::uint32_t> var(Machine& m, const char* name, bool byte) {
  const auto a = m.symbol(name);
  if (!a) return std::nullopt;
  if (byte) {
    const auto b = peek8(m, *a);
    if (!b) return std::nullopt;
    return *b;
  }
  return m.peek32(*a);
}

// Runs until Gate01 goes high (the loop's first pass), then a little more.
void run_first_pass(Rig& rig) {
  while (rig.machine.gates() == 0 && rig.machine.now() < rig.scan + 1 * kMs)
    rig.machine.run_for(1 * kUs);
  rig.machine.run_for(20 * kUs);
}

TEST(ScenarioBoot, FirstPassDrivesGate01AndLoadsTheCounters) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  Rig rig(board_config());
  run_first_pass(rig);
  EXPECT_EQ(rig.machine.gates(), 1u);
  EXPECT_LT(rig.trace.rises("Gate01").front() - rig.scan, 50 * kUs);
  const struct {
    const char* name;
    bool byte;
    std::uint32_t value;
  } vars[] = {{"OUT_Reg", false, 2}, {"LED_Cd", true, 11},  {"LED_Noise", true, 101},
              {"LED_Ar", true, 1},   {"LED_RTxD", true, 1}, {"IN_Stat", true, 0}};
  for (const auto& v : vars) {
    const auto got = var(rig.machine, v.name, v.byte);
    ASSERT_TRUE(got.has_value()) << v.name << " not in the image";
    EXPECT_EQ(*got, v.value) << v.name;
  }
}

TEST(ScenarioBoot, OnlyTheTwoInputLinesTakeASwitch) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  Machine m(board_config());
  for (const char* label : {"LED_COM", "PC15", "Gate01", "PA10", ""}) {
    try {
      m.hold_pin(label, true, 0, std::nullopt);
      ADD_FAILURE() << "accepted '" << label << "'";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + label + "'"), std::string::npos)
          << e.what();
    }
  }
  for (const char* label : {"LED_1__3_", "LED_2__4_", "PC13", "PC14"})
    EXPECT_NO_THROW(m.hold_pin(label, false, 0, 0));
}

// Symbols come from the images; peek answers only for mapped, aligned words.
TEST(ScenarioBoot, SymbolsAndPeeks) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  Machine m(board_config());
  const auto reset = m.symbol("Reset_Handler");
  ASSERT_TRUE(reset.has_value());
  EXPECT_GE(*reset, 0x08004000u) << "the image's entry";
  EXPECT_FALSE(m.symbol("no_such_symbol").has_value());
  EXPECT_EQ(m.peek32(0x08004000), 0x20002000u) << "the image's initial stack pointer";
  EXPECT_EQ(m.peek32(0xE000ED00), 0x410CC200u) << "CPUID";
  EXPECT_FALSE(m.peek32(0x30000000).has_value());
  EXPECT_FALSE(m.peek32(0x20000002).has_value()) << "unaligned";
}

// Power-up garbage in SRAM changes nothing the board shows: every zeroed variable starts at 0.
class ScenarioSeed : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ScenarioSeed, RandomSramAtResetChangesNothingOnTheBoard) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  const Time until = 400 * kMs;
  auto edges_of = [&](std::optional<std::uint64_t> seed, std::uint32_t& spare) {
    MachineConfig cfg = board_config();
    cfg.seed = seed;
    Rig rig(cfg);
    rig.machine.run_until(until);
    spare = *rig.machine.peek32(0x20001000);  // between the data and the stack: never written
    std::vector<std::vector<std::pair<Time, Level>>> all;
    for (SignalId id = 0; id < rig.machine.signals().size(); ++id) {
      all.emplace_back();
      for (const auto& e : rig.trace.edges(rig.machine.signals().name(id)))
        all.back().emplace_back(e.t, e.v);
    }
    return all;
  };
  std::uint32_t clean_spare = 0, seeded_spare = 0;
  const auto clean = edges_of(std::nullopt, clean_spare);
  const auto seeded = edges_of(GetParam(), seeded_spare);
  EXPECT_NE(clean_spare, seeded_spare) << "the seed did not reach SRAM";
  ASSERT_EQ(clean.size(), seeded.size());
  for (std::size_t id = 0; id < clean.size(); ++id)
    EXPECT_EQ(clean[id], seeded[id]) << "signal " << id;
}
INSTANTIATE_TEST_SUITE_P(Seeds, ScenarioSeed,
                         ::testing::Values(1u, 0xDEADBEEFu, ~std::uint64_t{0}));

// A clock fault changes the core clock and the scan rate; the serial line rate never changes.
struct ClockCase {
  const char* name;
  bool no_lock, running;
  unsigned mul;
  Time tick;
  std::uint32_t core_hz;
};
void PrintTo(const ClockCase& c, std::ostream* os) {
  *os << c.name;
}
class ScenarioClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ScenarioClock, ScanFollowsTheClockAndTheLineRateHolds) {
  if (!images_present()) GTEST_FAIL() << missing_images();
  const ClockCase& c = GetParam();
  SCOPED_TRACE(c.name);
  MachineConfig cfg = board_config();
  cfg.pll_never_locks = c.no_lock;
  cfg.pll_running = c.running;
  cfg.pll_running_mul = c.mul;
  Rig rig(cfg);
  ASSERT_NE(rig.scan, kNever);
  // A byte in: the receiver's rate is right when LED_RTxD flashes for it.
  const Time byte_done = rig.tick(5, c.tick) + c.tick / 4;
  rig.machine.uart_send(byte_done - period_of(rig.machine.board().serial.baud) * 19 / 2, 0x5A);
  rig.machine.run_until(rig.tick(197 + 8, c.tick));  // the first heartbeat at the 50th decay

  const auto ar = rig.trace.rises("LED_Ar");
  ASSERT_GE(ar.size(), 10u);
  EXPECT_NEAR(ms(ar[9] - ar[1]) / 32.0, ms(c.tick), 0.01) << "scan tick";
  const auto scc = rig.machine.symbol("SystemCoreClock");
  ASSERT_TRUE(scc);
  EXPECT_EQ(rig.machine.peek32(*scc), c.core_hz);

  // Only the heartbeat: even on the slow clock the set-up puts nothing like a start bit on the
  // line.
  const auto& out = rig.machine.uart_out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, 0x0A);
  EXPECT_NEAR(ms(out[0].first - rig.scan), ms(197 * c.tick), 0.2);
  std::vector<Time> frame;
  for (const auto& e : rig.trace.edges("USART1_TX"))
    if (e.t >= out[0].first && e.t < out[0].first + 700 * kUs) frame.push_back(e.t);
  ASSERT_EQ(frame.size(), 6u);
  EXPECT_NEAR(double(kTicksPerSecond) * 9.0 / double(frame.back() - frame.front()), 16667.0, 17.0);

  // LED_RTxD dark in the phase-2 slots of cycles 1..10 (the byte lands in cycle 1's phase 1).
  const auto rtxd = rig.trace.rises("LED_RTxD");
  for (long cycle = 0; cycle < 13; ++cycle) {
    const bool seen =
        !rig.trace.between(rtxd, rig.tick(4 * cycle + 2, c.tick), rig.tick(4 * cycle + 3, c.tick))
             .empty();
    EXPECT_EQ(seen, cycle == 0 || cycle > 10) << "cycle " << cycle;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ScenarioClock,
    ::testing::Values(ClockCase{"pll_no_lock", true, false, 12, 24 * kMs, 8'000'000},
                      ClockCase{"pll_running_32MHz", false, true, 8, 6 * kMs, 32'000'000},
                      ClockCase{"pll_running_48MHz", false, true, 12, 4 * kMs, 48'000'000},
                      ClockCase{"healthy", false, false, 12, 4 * kMs, 48'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::scenario
