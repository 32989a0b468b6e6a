// Back-to-back exceptions: tail-chaining and late arrival, with exact cycle counts.
#include <gtest/gtest.h>

#include <string>

#include "machine.h"
#include "test_events.h"

namespace {

using simtest::Machine;

constexpr std::uint32_t kMsp = 0x20002000;

// chain.s: every instruction's cycles are noted there; entry 16, return 16, tail-chain 8.
struct Chain : ::testing::Test {
  Machine m{"chain"};
  simtest::TestEvents events{m.sched};
  std::uint64_t c0 = 0, i0 = 0;
  void start(const char* entry) {
    m.start_at(entry);
    c0 = m.cpu.cycles();
    i0 = m.cpu.instructions();
  }
  void run_to_thread_bkpt() {
    m.run(10'000);
    ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt) << m.cpu.last_fault().reason;
    ASSERT_EQ(m.cpu.stop_event().message, "BKPT #0");
    EXPECT_EQ(m.cpu.ipsr(), 0u);
    EXPECT_EQ(m.cpu.reg(13), kMsp) << "stack balanced";
  }
  std::uint64_t cycles() const { return m.cpu.cycles() - c0; }
  std::uint64_t instructions() const { return m.cpu.instructions() - i0; }
  std::uint32_t var(const char* name) { return m.word(m.sym(name)); }
};

TEST_F(Chain, TwoPendedTogetherChainWithoutUnstacking) {
  start("sc_chain");
  run_to_thread_bkpt();
  // Thread 9, PendSV entry 16 + 7 (returns through POP), chain 8, SysTick 10, return 16.
  EXPECT_EQ(cycles(), 9u + 16 + 7 + 8 + 10 + 16);
  EXPECT_EQ(instructions(), 6u + 3 + 5);
  EXPECT_EQ(var("seen_r0"), 5u) << "SysTick sees PendSV's r0: nothing was unstacked between";
  EXPECT_EQ(var("seen_lr"), 0xFFFFFFF9u) << "the chained handler returns to thread mode";
  EXPECT_EQ(m.cpu.reg(0), 7u) << "the thread's r0 comes back from the one frame";
}

TEST_F(Chain, ANestedReturnIsPlainTheOuterReturnChains) {
  start("sc_nested");
  run_to_thread_bkpt();
  // Thread 16; IRQ0 entry 16 + 5; IRQ1 entry 16 + bx 3 + return 16 (IRQ2 cannot preempt
  // IRQ0); IRQ0 bx 3, chain 8; IRQ2 bx 3 + return 16.
  EXPECT_EQ(cycles(), 16u + 16 + 5 + 16 + 3 + 16 + 3 + 8 + 3 + 16);
  EXPECT_EQ(instructions(), 9u + 4 + 1 + 1);
  EXPECT_EQ(m.cpu.exceptions().active, 0u);
}

// Late arrival: PendSV (0x80) is entered at the first boundary; SysTick becomes pending
// `arrival` cycles into the entry. SysTick's handler takes 10 cycles, PendSV's 7.
struct LateCase {
  const char* name;
  std::uint8_t systick_prio;
  unsigned arrival;
  std::uint64_t cycles;   // to the thread's BKPT
  std::uint32_t seen_r0;  // r0 in SysTick's handler: 0x77 unless PendSV ran first
  std::uint32_t seen_lr;
};

class Late : public Chain, public ::testing::WithParamInterface<LateCase> {};

TEST_P(Late, HigherPriorityArrivingDuringTheEntryTakesItOver) {
  const LateCase& c = GetParam();
  start("sc_late");
  m.cpu.set_reg(0, 0x77);
  ASSERT_TRUE(m.bus.write32(0xE000ED20, std::uint32_t{c.systick_prio} << 24 | 0x80u << 16));
  m.cpu.set_pending(sim::kExcPendSv);
  // SysTick pended once, by an event as a model raises it.
  events.at(m.cpu.time() + c.arrival * m.cpu.cycle_period(),
            [&](sim::Time) { m.cpu.set_pending(sim::kExcSysTick); });
  run_to_thread_bkpt();
  EXPECT_EQ(cycles(), c.cycles);
  EXPECT_EQ(var("seen_r0"), c.seen_r0);
  EXPECT_EQ(var("seen_lr"), c.seen_lr);
}

// Late: SysTick starts at max(16, arrival + 8), runs 10, chains (8) to PendSV (7), return 16.
// At the first handler instruction it preempts PendSV instead: 16 + 16 + 10 + 16 + 7 + 16.
INSTANTIATE_TEST_SUITE_P(
    Cpu, Late,
    ::testing::Values(LateCase{"while_stacking", 0x00, 2, 16 + 41, 0x77, 0xFFFFFFF9},
                      LateCase{"last_stacking_cycle", 0x00, 8, 16 + 41, 0x77, 0xFFFFFFF9},
                      LateCase{"during_the_vector_read", 0x00, 9, 17 + 41, 0x77, 0xFFFFFFF9},
                      LateCase{"last_entry_cycle", 0x00, 15, 23 + 41, 0x77, 0xFFFFFFF9},
                      LateCase{"at_the_first_instruction_preempts", 0x00, 16, 81, 0x77, 0xFFFFFFF1},
                      // Equal priority does not take over: PendSV runs, SysTick chains.
                      LateCase{"equal_priority_waits", 0x80, 5, 16 + 7 + 8 + 10 + 16, 5,
                               0xFFFFFFF9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chain, ArrivalDuringATailChainTakesTheChainOver) {
  // PendSV (0x80) entered at 0; SysTick (0xC0) pends at 1 and waits; PendSV's POP at 19
  // returns into a chain to SysTick (23..31). IRQ1 (0x00) pends at 25: it takes the chain
  // over, starting at 25 + 8 = 33; its bx lr (3) chains back to SysTick (8), which runs 10 and
  // returns (16).
  start("sc_late");
  m.cpu.set_reg(0, 0x77);
  ASSERT_TRUE(m.bus.write32(0xE000ED20, 0xC0800000));
  ASSERT_TRUE(m.bus.write32(0xE000E100, 1u << 1));
  const sim::Time t0 = m.cpu.time(), cycle = m.cpu.cycle_period();
  m.cpu.set_pending(sim::kExcPendSv);
  events.at(t0 + 1 * cycle, [&](sim::Time) { m.cpu.set_pending(sim::kExcSysTick); });
  events.at(t0 + 25 * cycle, [&](sim::Time) { m.cpu.set_pending(sim::kExcIrq0 + 1); });
  run_to_thread_bkpt();
  EXPECT_EQ(cycles(), 33u + 3 + 8 + 10 + 16);
  EXPECT_EQ(var("seen_r0"), 5u) << "PendSV's r0: nothing unstacked along the chain";
  EXPECT_EQ(var("seen_lr"), 0xFFFFFFF9u);
}

}  // namespace
