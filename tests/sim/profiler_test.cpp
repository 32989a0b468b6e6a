// The profiled run loop: every cycle on an address, calls with their inclusive costs, branch
// outcomes, and the same counts whether idle loops are fast-forwarded or run.
#include "cpu/profiler.h"

#include <gtest/gtest.h>

#include "machine.h"

namespace {

using simtest::Machine;

constexpr std::uint32_t kCode = 0x08000100;

// A vector table (HardFault: BKPT #3), then `ops` at kCode.
void place(Machine& m, std::initializer_list<std::uint16_t> ops) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : {0x20001000u, kCode | 1, 0u, 0x08000081u})
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  m.bus.load(0x08000000, bytes);
  const std::uint16_t bkpt3 = 0xBE03;
  m.bus.load(0x08000080, {reinterpret_cast<const std::uint8_t*>(&bkpt3), 2});
  std::vector<std::uint16_t> code(ops);
  m.bus.load(kCode, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 2});
  m.chip.reset();
}

std::uint64_t cost_cycles(const sim::Profiler& p) {
  std::uint64_t n = 0;
  for (const auto& [a, c] : p.costs()) n += c.cycles;
  return n;
}

const sim::Profiler::PcCost& at(
    const std::vector<std::pair<std::uint32_t, sim::Profiler::PcCost>>& costs, std::uint32_t addr) {
  static const sim::Profiler::PcCost none{};
  for (const auto& [a, c] : costs)
    if (a == addr) return c;
  return none;
}

// Runs the placed program under `p` to its BKPT and closes the profile; every cycle must land on
// one address.
void run_to_bkpt(Machine& m, sim::Profiler& p) {
  m.cpu.set_profiler(&p);
  m.run(1000);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  p.flush(m.cpu.cycles());
  EXPECT_EQ(cost_cycles(p), m.cpu.cycles()) << "every cycle lands on one address";
}

TEST(Profiler, CallsBranchesAndEveryCycle) {
  Machine m;
  //  +0 movs r0, #3 / +2 bl f / +6 subs r0, #1 / +8 bne +2 / +10 bkpt / +12 f: movs r1, #1; bx lr
  place(m, {0x2003, 0xF000, 0xF803, 0x3801, 0xD1FB, 0xBE00, 0x2101, 0x4770});
  sim::Profiler p;
  ASSERT_NO_FATAL_FAILURE(run_to_bkpt(m, p));

  ASSERT_EQ(p.edges().size(), 1u);
  const auto& [key, e] = *p.edges().begin();
  EXPECT_EQ(key, std::pair(kCode + 2, kCode + 12));
  EXPECT_EQ(e.count, 3u);
  EXPECT_EQ(e.cycles, 3u * (1 + 3)) << "movs and bx lr, three times";
  EXPECT_EQ(e.instructions, 3u * 2);

  const auto costs = p.costs();
  EXPECT_EQ(at(costs, kCode + 8).count, 3u);
  EXPECT_EQ(at(costs, kCode + 8).taken, 2u) << "bne: back twice, through once";
  EXPECT_EQ(at(costs, kCode + 8).cycles, 2u * 3 + 1);
  EXPECT_EQ(at(costs, kCode + 2).cycles, 3u * 4) << "bl";
  EXPECT_EQ(at(costs, kCode + 10).count, 0u) << "the BKPT halted before it ran";
}

// A call still under way when the profile is read (main never returns) is costed to then.
TEST(Profiler, ACallUnderWayCostsUpToNow) {
  Machine m;
  //  +0 bl f / +4 bkpt / +6 f: movs r1, #1 / +8 b .
  place(m, {0xF000, 0xF801, 0xBE00, 0x2101, 0xE7FE});
  sim::Profiler p;
  m.cpu.set_profiler(&p);
  m.run(1000);
  p.flush(m.cpu.cycles());
  ASSERT_EQ(p.edges().size(), 1u);
  EXPECT_EQ(p.edges().begin()->second.cycles, 0u) << "not returned";
  const auto edges = p.edges(m.cpu.cycles());
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges.begin()->second.count, 1u);
  EXPECT_EQ(edges.begin()->second.cycles, m.cpu.cycles() - 4) << "all but the bl";
  EXPECT_EQ(edges.begin()->second.instructions, m.cpu.instructions() - 1);
}

// Loads and stores report only what they cost beyond their usual cycles, which the profiler
// adds per count: the usual ones, and a load that faults (it costs none of its own).
TEST(Profiler, LoadsAndStoresUsualOrNot) {
  Machine m;
  //  +0 movs r1, #3 / +2 lsls r1, #29 (unmapped) / +4 ldr r2, [sp] / +6 str r2, [sp, #4]
  //  +8 push {r1, r2} / +10 ldr r0, [r1]: faults (HardFault: BKPT #3) / +12 bkpt
  place(m, {0x2103, 0x0749, 0x9A00, 0x9201, 0xB406, 0x6808, 0xBE00});
  sim::Profiler p;
  m.cpu.set_profiler(&p);
  m.run(1000);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  ASSERT_EQ(m.cpu.pc(), 0x08000080u) << "in the HardFault handler";
  p.flush(m.cpu.cycles());
  EXPECT_EQ(cost_cycles(p), m.cpu.cycles()) << "every cycle lands on one address";
  const auto costs = p.costs();
  for (const auto& [offset, cycles] : {std::pair{4u, 2u}, {6u, 2u}, {8u, 3u}, {10u, 0u}}) {
    EXPECT_EQ(at(costs, kCode + offset).count, 1u) << offset;
    EXPECT_EQ(at(costs, kCode + offset).cycles, cycles) << offset;
  }
}

// Code outside flash runs one instruction at a time: its cycles land on it all the same.
TEST(Profiler, EveryCycleOfCodeInSram) {
  Machine m;
  //  +0 movs r0, #1 / +2 lsls r0, r0, #29 / +4 adds r0, #0x41 / +6 bx r0 (to 0x20000040)
  place(m, {0x2001, 0x0740, 0x3041, 0x4700});
  //  +0 movs r1, #3 / +2 loop: subs r1, #1 / +4 bne loop / +6 str r1, [sp] / +8 ldr r2, [sp] /
  //  +10 bkpt
  const std::uint16_t sram[] = {0x2103, 0x3901, 0xD1FD, 0x9100, 0x9A00, 0xBE00};
  m.bus.load(0x20000040, {reinterpret_cast<const std::uint8_t*>(sram), sizeof sram});
  sim::Profiler p;
  ASSERT_NO_FATAL_FAILURE(run_to_bkpt(m, p));
  const auto costs = p.costs();
  EXPECT_EQ(at(costs, 0x20000042).count, 3u);
  EXPECT_EQ(at(costs, 0x20000042).cycles, 3u);
  EXPECT_EQ(at(costs, 0x20000044).taken, 2u);
  EXPECT_EQ(at(costs, 0x20000044).cycles, 2u * 3 + 1);
  EXPECT_EQ(at(costs, 0x20000046).cycles, 2u);
  EXPECT_EQ(at(costs, 0x2000004A).count, 0u) << "the BKPT halted before it ran";
}

// An endless idle loop calling a function: fast-forwarded, its skipped iterations are counted
// as the ones that ran would have been.
TEST(Profiler, SkippedIterationsCountAsRunOnes) {
  struct Outcome {
    std::vector<std::pair<std::uint32_t, sim::Profiler::PcCost>> costs;
    std::map<std::pair<std::uint32_t, std::uint32_t>, sim::Profiler::EdgeCost> edges;
    std::uint64_t idle, skipped, cycles;
  };
  auto run = [](bool skip) {
    Machine m;
    //  +0 movs r0, #0 / +2 loop: bl f / +6 b loop / +8 f: push {r4, lr}; adds r4, r0, #1; pop {r4,
    //  pc}
    place(m, {0x2000, 0xF000, 0xF801, 0xE7FC, 0xB510, 0x1C44, 0xBD10});
    m.cpu.set_idle_skip(skip);
    sim::Profiler p;
    m.cpu.set_profiler(&p);
    m.run(200'000);
    p.flush(m.cpu.cycles());
    return Outcome{p.costs(), p.edges(), p.idle_cycles(), m.cpu.skipped_cycles(), m.cpu.cycles()};
  };
  const Outcome fast = run(true), slow = run(false);
  ASSERT_GT(fast.skipped, 100'000u) << "the loop was fast-forwarded";
  EXPECT_EQ(slow.skipped, 0u);
  EXPECT_EQ(fast.cycles, slow.cycles);
  ASSERT_EQ(fast.costs.size(), slow.costs.size());
  for (std::size_t i = 0; i < fast.costs.size(); ++i) {
    EXPECT_EQ(fast.costs[i].first, slow.costs[i].first);
    EXPECT_EQ(fast.costs[i].second.cycles, slow.costs[i].second.cycles)
        << std::hex << fast.costs[i].first;
    EXPECT_EQ(fast.costs[i].second.count, slow.costs[i].second.count)
        << std::hex << fast.costs[i].first;
  }
  ASSERT_EQ(fast.edges.size(), 1u);
  ASSERT_EQ(slow.edges.size(), 1u);
  EXPECT_EQ(fast.edges.begin()->second.count, slow.edges.begin()->second.count);
  EXPECT_EQ(fast.edges.begin()->second.cycles, slow.edges.begin()->second.cycles);
  EXPECT_EQ(fast.idle, slow.idle);
  EXPECT_GT(slow.idle, slow.cycles * 9 / 10) << "the loop is idle but for its first rounds";
}

// A loop that comes back to its head with the same registers is idle only if memory is the same
// too: storing a new value each round it is busy, storing the same one it is idle. Either way the
// idle count is the same whether the loop is fast-forwarded or run.
TEST(Profiler, AnIdleLoopLeavesMemoryAsItWas) {
  struct Case {
    const char* name;
    std::uint16_t value_op;  // what the loop does to the word it loaded before storing it back
    bool idle;
  };
  for (const Case& c : {Case{"adds r1, #1", 0x3101, false}, Case{"movs r1, #5", 0x2105, true}}) {
    SCOPED_TRACE(c.name);
    auto run = [&](bool skip) {
      Machine m;
      //  +0 movs r0, #1 / +2 lsls r0, r0, #29 (SRAM) / +4 loop: ldr r1, [r0] / +6 value_op /
      //  +8 str r1, [r0] / +10 movs r1, #0 / +12 b loop
      place(m, {0x2001, 0x0740, 0x6801, c.value_op, 0x6001, 0x2100, 0xE7FA});
      m.cpu.set_idle_skip(skip);
      sim::Profiler p;
      m.cpu.set_profiler(&p);
      m.run(100'000);
      p.flush(m.cpu.cycles());
      return std::pair(p.idle_cycles(), m.cpu.skipped_cycles());
    };
    const auto [fast_idle, fast_skipped] = run(true);
    const auto [slow_idle, slow_skipped] = run(false);
    EXPECT_EQ(fast_idle, slow_idle);
    EXPECT_EQ(slow_skipped, 0u);
    if (c.idle) {
      EXPECT_GT(fast_skipped, 50'000u) << "the fast-forward proved it idle too";
      EXPECT_GT(slow_idle, 90'000u) << "idle but for its first rounds";
    } else {
      EXPECT_EQ(fast_skipped, 0u);
      EXPECT_EQ(slow_idle, 0u);
    }
  }
}

}  // namespace
