// Chip: the run loop's limits and the chip-wide wiring (reset request, clock, SCS mapping).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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

}  // namespace
