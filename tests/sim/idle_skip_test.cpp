// Idle fast-forward: a loop is skipped only when it provably repeats, and a skipped run ends in
// the same state, at the same cycle, as one that executes every instruction.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "machine.h"

namespace {

constexpr std::uint32_t kCode = 0x08000100;     // the loop under test
constexpr std::uint32_t kHandler = 0x08000200;  // SysTick: ++[r0]
constexpr std::uint32_t kCounter = 0x20000800;  // r0 points here
constexpr std::uint32_t kSysTick = 0xE000E010;  // CSR, RVR, CVR

// Loops that end when the SysTick handler has counted five interrupts: ldr r1, [r0];
// cmp r1, #5; bne loop; bkpt, with `body` in front.
struct LoopCase {
  const char* what;
  std::vector<std::uint16_t> body;
  bool idle;  // whether the fast-forward may skip it
};

class IdleSkip : public ::testing::TestWithParam<LoopCase> {
 protected:
  struct Outcome {
    std::uint64_t cycles, instructions, skipped;
    std::uint32_t regs[16];
    std::uint32_t counter, scratch;
  };

  static Outcome run(const std::vector<std::uint16_t>& body, bool skip) {
    simtest::Machine m;
    std::vector<std::uint32_t> vectors(16, 0);
    vectors[0] = 0x20001000;
    vectors[1] = kCode | 1;
    vectors[15] = kHandler | 1;
    m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vectors.data()), 64});
    std::vector<std::uint16_t> code = body;
    const auto back = static_cast<std::uint16_t>(0xD100 | ((0x100 - (code.size() + 4)) & 0xFF));
    code.insert(code.end(), {0x6801, 0x2905, back, 0xBE00});
    m.bus.load(kCode, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 2});
    const std::uint16_t handler[] = {0x6802, 0x3201, 0x6002, 0x4770};
    m.bus.load(kHandler, {reinterpret_cast<const std::uint8_t*>(handler), sizeof handler});
    m.chip.reset();
    m.cpu.set_idle_skip(skip);
    m.cpu.set_reg(0, kCounter);
    m.cpu.set_reg(4, kSysTick + 4);                   // RVR: reads the same value every time
    EXPECT_TRUE(m.bus.write32(kSysTick + 4, 99999));  // an interrupt every 100 000 cycles
    EXPECT_TRUE(m.bus.write32(kSysTick + 8, 0));
    EXPECT_TRUE(m.bus.write32(kSysTick, 7));  // enabled, interrupting, on the core clock
    // In uneven pieces, so that run limits fall inside iterations as well.
    for (int i = 0; i < 100 && !m.chip.stopped(); ++i) m.chip.run_cycles(33337);
    EXPECT_EQ(m.cpu.stop(), sim::Stop::bkpt) << m.cpu.last_fault().reason;
    Outcome o{m.cpu.cycles(),   m.cpu.instructions(), m.cpu.skipped_cycles(), {},
              m.word(kCounter), m.word(kCounter + 4)};
    for (unsigned i = 0; i < 16; ++i) o.regs[i] = m.cpu.reg(i);
    return o;
  }
};

TEST_P(IdleSkip, SameEndStateAndCycleAsExecutingEverything) {
  const LoopCase& c = GetParam();
  const Outcome fast = run(c.body, true), slow = run(c.body, false);
  EXPECT_EQ(slow.skipped, 0u);
  EXPECT_EQ(fast.cycles, slow.cycles);
  EXPECT_EQ(fast.instructions, slow.instructions);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(fast.regs[i], slow.regs[i]) << "r" << i;
  EXPECT_EQ(fast.counter, 5u);
  EXPECT_EQ(fast.scratch, slow.scratch);
  if (c.idle) {
    // Five interrupts 100 000 cycles apart: the run is mostly waiting.
    EXPECT_GT(fast.skipped, fast.cycles * 3 / 4) << "the idle loop was not skipped";
  } else {
    EXPECT_EQ(fast.skipped, 0u) << "a loop with an effect was skipped";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, IdleSkip,
    ::testing::Values(
        LoopCase{"reads SRAM only", {}, true},
        // movs r6, #3; subs r6, #1; bne .-2: an inner loop whose head is another branch target
        LoopCase{"nests a counted loop", {0x2603, 0x3E01, 0xD1FD}, true},
        // movs r2, #7; str r2, [r0, #4]: writes what is already there from the second pass on
        LoopCase{"stores an unchanged value", {0x2207, 0x6042}, true},
        // push {r1}; pop {r1}: the stack holds the same words every pass
        LoopCase{"pushes and pops the same words", {0xB402, 0xBC02}, true},
        // ldr r1, [r0, #4]; adds r1, #1; str r1, [r0, #4]: registers repeat, memory does not
        LoopCase{"counts in memory", {0x6841, 0x3101, 0x6041}, false},
        // ldr r3, [r4]: a device register, even one that reads the same every time
        LoopCase{"reads a device register", {0x6823}, false},
        // adds r5, #1: a register that changes every pass
        LoopCase{"counts in a register", {0x3501}, false}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
