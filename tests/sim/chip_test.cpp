// Chip: the run loop's limits and the chip-wide wiring (reset request, clock, SCS mapping).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "machine.h"

namespace {

// movs r0, #1; adds r0, #1 (x3); bkpt #5, at 0x08000100.
struct ChipRun : ::testing::Test {
  simtest::Machine m;
  ChipRun() {
    const std::uint32_t vectors[2] = {0x20001000, 0x08000101};
    const std::uint16_t code[5] = {0x2001, 0x3001, 0x3001, 0x3001, 0xBE05};
    m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vectors), sizeof vectors});
    m.bus.load(0x08000100, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
    m.chip.reset();
  }
};

// An access to VTOR, which the Cortex-M0 does not have, is reported by that name.
TEST_F(ChipRun, VtorAccessIsNamedAsTheReservedSlot) {
  std::vector<sim::AccessProblem> seen;
  m.chip.on_access_problem([&](const sim::AccessProblem& p) { seen.push_back(p); });
  std::uint32_t v = 1;
  m.bus.read32(0xE000ED08, v);
  m.bus.write32(0xE000ED08, 0x08004000);
  m.bus.read32(0xE000ED0C, v);  // AIRCR: a register, no report
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].address, 0xE000ED08u);
  EXPECT_TRUE(seen[0].what.starts_with("read of VTOR (0xE000ED08), a reserved slot on ARMv6-M"))
      << seen[0].what;
  EXPECT_TRUE(seen[1].what.starts_with("write to VTOR")) << seen[1].what;
}

TEST_F(ChipRun, RunCyclesStopsAtTheCountOrAtAStop) {
  m.chip.run_cycles(2);
  EXPECT_EQ(m.cpu.cycles(), 2u);
  EXPECT_FALSE(m.chip.stopped());
  // A count that would wrap past the cycles already run saturates instead of ending at once.
  m.chip.run_cycles(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(m.chip.stopped());
  EXPECT_EQ(m.cpu.stop_event().message, "BKPT #5");
  EXPECT_EQ(m.cpu.reg(0), 4u);
  EXPECT_EQ(m.cpu.cycles(), 4u);
  EXPECT_EQ(m.chip.now(), 4 * m.cpu.cycle_period());
}

TEST_F(ChipRun, RunUntilReturnsWhenTheCoreStops) {
  m.chip.run_until(sim::kTicksPerMs);
  ASSERT_TRUE(m.chip.stopped());
  EXPECT_EQ(m.chip.now(), 4 * m.cpu.cycle_period()) << "time stops with the core";
}

TEST_F(ChipRun, ResetRequestResetsThePeripheralsToo) {
  constexpr std::uint32_t kRccAhbenr = 0x40021014, kAircr = 0xE000ED0C;
  const std::uint32_t reset_value = m.word(kRccAhbenr);
  ASSERT_TRUE(m.bus.write32(kRccAhbenr, reset_value | (1u << 17)));  // GPIOA clock on
  ASSERT_NE(m.word(kRccAhbenr), reset_value);
  m.chip.run_cycles(2);
  ASSERT_TRUE(m.bus.write32(kAircr, 0x05FA0004));
  EXPECT_EQ(m.word(kRccAhbenr), reset_value);
  EXPECT_EQ(m.cpu.pc(), 0x08000100u) << "the core fetched its reset vector again";
}

// A handler that never returns ends the run whatever it executes (stuck.s): HardFault or NMI
// after kFaultHandlerLimit; any handler once it has run kQuietAfter and then a further
// kQuietFor without a store or a device access. One that keeps storing or polling a device
// runs on. Looks come every kWatchPeriod at the latest, so a stop is up to one late.
TEST(ChipStuckHandler, StopsByTheRuleNotByThePattern) {
  using sim::Chip;
  using sim::Stop;
  constexpr sim::Time kQuiet = Chip::kQuietAfter + Chip::kQuietFor;
  struct Case {
    int shape;
    const char* name;
    Stop stop;
    sim::Time from;  // stopped in [from, from + kWatchPeriod]
  };
  const Case cases[] = {
      {1, "HardFault: nop; b .-2", Stop::hardfault_loop, kQuiet},
      {2, "HardFault: wfi; b .-2", Stop::hardfault_loop, kQuiet},
      {3, "HardFault storing", Stop::hardfault_loop, Chip::kFaultHandlerLimit},
      {4, "SVCall counting in a register", Stop::handler_loop, kQuiet},
      {5, "SVCall storing", Stop::none, 0},
      {6, "SVCall polling SysTick", Stop::none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simtest::Machine m("stuck_" + std::to_string(c.shape));
    std::vector<sim::StopEvent> stops;
    m.chip.on_stop([&](const sim::StopEvent& e) { stops.push_back(e); });
    m.chip.reset();
    const sim::Time end = 3 * Chip::kFaultHandlerLimit;
    m.chip.run_until(end);
    EXPECT_EQ(m.cpu.stop(), c.stop);
    if (c.stop == Stop::none) {
      EXPECT_GE(m.chip.now(), end);
      EXPECT_TRUE(stops.empty());
      continue;
    }
    EXPECT_GE(m.chip.now(), c.from);
    EXPECT_LE(m.chip.now(), c.from + Chip::kWatchPeriod);
    ASSERT_EQ(stops.size(), 1u);
    const unsigned exc = c.stop == Stop::hardfault_loop ? sim::kExcHardFault : sim::kExcSvc;
    EXPECT_EQ(stops[0].exception, exc);
    EXPECT_TRUE(
        stops[0].message.starts_with("exception " + std::to_string(exc) + " has not returned in "))
        << stops[0].message;
    EXPECT_FALSE(stops[0].disasm.empty());
    m.chip.run_until(end);
    EXPECT_EQ(stops.size(), 1u) << "reported once";
  }
}

// The watch follows activations, not IPSR alone: a HardFault handler that returns into the
// faulting instruction is entered afresh each time and runs on (a fault storm, not a hang).
TEST(ChipStuckHandler, AFaultStormIsNotAStuckHandler) {
  simtest::Machine m("stuck_7");
  m.chip.reset();
  m.chip.run_until(2 * sim::Chip::kFaultHandlerLimit);
  EXPECT_FALSE(m.chip.stopped()) << m.cpu.stop_event().message;
  EXPECT_GT(m.cpu.faults(), 10'000u);
}

// With the watchdog running a stuck handler is not stopped: the watchdog resets the chip out of
// it, as on the part.
TEST(ChipStuckHandler, TheWatchdogResetsAStuckHandlerInstead) {
  simtest::Machine m("stuck_8");
  m.chip.reset();
  m.chip.run_until(sim::kTicksPerSecond);
  EXPECT_FALSE(m.chip.stopped()) << m.cpu.stop_event().message;
  EXPECT_EQ(m.chip.watchdog_resets(), 2u) << "after 0.41 s and 0.82 s";
}

}  // namespace
