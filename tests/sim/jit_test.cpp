// Translated code against the interpreter: the same program, with translation on and off,
// ends every run in the same state (registers, flags, counts, faults, memory), wherever the run's
// limit falls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "machine.h"

namespace {

using simtest::Machine;

// What a run leaves behind, for comparison.
std::string state(Machine& m) {
  std::ostringstream s;
  s << std::hex;
  for (unsigned r = 0; r < 16; ++r) s << " r" << r << "=" << m.cpu.reg(r);
  s << " xpsr=" << m.cpu.xpsr() << " msp=" << m.cpu.msp() << " psp=" << m.cpu.psp()
    << " primask=" << m.cpu.primask() << std::dec << " cycles=" << m.cpu.cycles()
    << " instructions=" << m.cpu.instructions() << " stop=" << sim::to_string(m.cpu.stop())
    << " faults=" << m.cpu.faults() << " fault@" << m.cpu.last_fault().pc << " "
    << m.cpu.last_fault().reason << " skipped=" << m.cpu.skipped_cycles();
  const auto sram = m.bus.sram();
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a of SRAM
  for (const std::uint8_t b : sram) h = (h ^ b) * 1099511628211ull;
  s << " sram=" << h;
  return s.str();
}

// A program: an image and its entry, or halfwords placed in flash at kCode (r1-r5 set).
struct Program {
  const char* what;
  const char* image;  // empty: `code`
  const char* entry;  // empty: reset
  std::vector<std::uint16_t> code;
  std::uint64_t cycles;  // how far the cuts go
};

void PrintTo(const Program& p, std::ostream* os) {
  *os << p.what;
}

constexpr std::uint32_t kCode = 0x08000100;

// Translation at a block's first run (warm-up 1) or after the translator's default warm-up.
void start(Machine& m, const Program& p, bool jit, unsigned warmup = 1) {
  m.cpu.set_jit(jit);
  m.cpu.set_jit_warmup(warmup);
  if (*p.image) {
    if (*p.entry)
      m.start_at(p.entry);
    else
      m.chip.reset();
    return;
  }
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t w : {0x20001000u, kCode | 1, 0u, 0x08000080u | 1}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  m.bus.load(0x08000000, bytes);
  const std::uint16_t bkpt3 = 0xBE03;  // HardFault
  m.bus.load(0x08000080, {reinterpret_cast<const std::uint8_t*>(&bkpt3), 2});
  m.bus.load(kCode, {reinterpret_cast<const std::uint8_t*>(p.code.data()), p.code.size() * 2});
  m.chip.reset();
  m.cpu.set_reg(1, 0xE000E018);  // SysTick's current value: a device read
  m.cpu.set_reg(3, 0x20000200);
  m.cpu.set_reg(5, 0x20000301);  // an odd address
  const std::uint32_t enable = 5;
  m.bus.debug_write(0xE000E010, {reinterpret_cast<const std::uint8_t*>(&enable), 4});
}

const Program kPrograms[] = {
    // Device reads (whose value depends on the exact cycle), SRAM stores and a load through the
    // boot alias, one after the other in a block, taken and untaken branches, then an unaligned
    // load that faults into
    // HardFault after a store.
    {"device_loop_then_fault",
     "",
     "",
     {
         0x2000,  // movs r0, #0
         0x6018,  // loop: str r0, [r3]
         0x680A,  // ldr r2, [r1]           (SysTick CVR)
         0x3001,  // adds r0, #1
         0x605A,  // str r2, [r3, #4]
         0x687E,  // ldr r6, [r7, #4]       (the boot alias: neither SRAM nor flash)
         0x1C64,  // adds r4, r4, #1
         0x2828,  // cmp r0, #40
         0xD1F7,  // bne loop
         0x6018,  // str r0, [r3]
         0x6828,  // ldr r0, [r5]           (unaligned: HardFault)
         0xBE00,  // bkpt #0
     },
     1000},
    {"compiled_c", "cprog", "", {}, 3000},
    {"systick_interrupts", "exceptions", "sc_systick", {}, 3000},
    {"nested_interrupts", "exceptions", "sc_nest", {}, 2000},
    {"unaligned_fault", "exceptions", "sc_unaligned", {}, 400},
    {"crc_unit", "crc", "", {}, 400},
};

// Each program with blocks translated at their first run, and after the default warm-up (the
// run then goes over from interpreted to translated blocks part of the way in).
class JitCuts : public ::testing::TestWithParam<std::tuple<Program, unsigned>> {};

// A run cut at every cycle limit from 1 on ends in the same state with and without translation.
TEST_P(JitCuts, EveryLimitEndsInTheInterpretersState) {
  const auto& [p, warmup] = GetParam();
  std::uint64_t translated = 0;
  for (std::uint64_t n = 1; n <= p.cycles; ++n) {
    Machine jit(*p.image ? p.image : std::string());
    Machine interp(*p.image ? p.image : std::string());
    start(jit, p, true, warmup);
    start(interp, p, false);
    jit.chip.run_cycles(n);
    interp.chip.run_cycles(n);
    ASSERT_EQ(state(jit), state(interp)) << "limit " << n;
    translated = std::max(translated, jit.cpu.jit_translations());
  }
  if (sim::Cpu::jit_built() && warmup == 1) {
    EXPECT_GT(translated, 0u) << "the blocks ran translated";
  }
}

// One long run, cut into pieces of growing length (so that runs start and end everywhere in
// the translated blocks), gives the same state after every piece.
TEST_P(JitCuts, PiecewiseRunsStayInStep) {
  const auto& [p, warmup] = GetParam();
  Machine jit(*p.image ? p.image : std::string());
  Machine interp(*p.image ? p.image : std::string());
  start(jit, p, true, warmup);
  start(interp, p, false);
  for (std::uint64_t piece = 1; jit.cpu.stop() == sim::Stop::none && piece < 400; ++piece) {
    jit.chip.run_cycles(piece % 37 + 1);
    interp.chip.run_cycles(piece % 37 + 1);
    ASSERT_EQ(state(jit), state(interp)) << "piece " << piece;
  }
  jit.chip.run_cycles(100'000);
  interp.chip.run_cycles(100'000);
  EXPECT_EQ(state(jit), state(interp));
}

INSTANTIATE_TEST_SUITE_P(Jit, JitCuts,
                         ::testing::Combine(::testing::ValuesIn(kPrograms),
                                            ::testing::Values(1u, unsigned{sim::Cpu::kJitWarmup})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).what) + "_warmup" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A block runs interpreted until its warm-up is over, then translated.
TEST(Jit, ABlockIsTranslatedAtTheEndOfItsWarmUp) {
  if (!sim::Cpu::jit_built()) GTEST_SKIP() << "no translator in this build";
  Machine m;
  // r0 = 0; loop: adds r0, #1; cmp r0, #100; bne loop; bkpt. The loop's block starts once per
  // iteration, so its run numbered kWarmup translates it.
  const Program p{"", "", "", {0x2000, 0x3001, 0x2864, 0xD1FC, 0xBE00}, 0};
  start(m, p, true, sim::Cpu::kJitWarmup);
  std::uint64_t iterations = 0;
  while (m.cpu.jit_translations() == 0 && m.cpu.stop() == sim::Stop::none) {
    m.chip.run_cycles(5);  // about an iteration (adds, cmp, a taken bne)
    iterations = m.cpu.reg(0);
  }
  EXPECT_GE(iterations + 1, sim::Cpu::kJitWarmup - 1u) << "translated only after its warm-up";
  EXPECT_LE(iterations, sim::Cpu::kJitWarmup + 1u);
  m.run(10'000);
  EXPECT_EQ(m.cpu.reg(0), 100u);
}

// A fault in translated code is reported as the interpreter reports it.
TEST(Jit, AnUnalignedLoadFaultsAsInterpreted) {
  for (const bool jit : {true, false}) {
    Machine m;
    start(m, kPrograms[0], jit);
    m.run(10'000);
    ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt) << "jit " << jit;
    EXPECT_EQ(m.cpu.stop_event().message, "BKPT #3") << "in HardFault";
    EXPECT_EQ(m.cpu.last_fault().pc, kCode + 20);
    EXPECT_EQ(m.cpu.last_fault().reason, "unaligned word load at 0x20000301");
    EXPECT_EQ(m.cpu.reg(0), 40u);
  }
}

// Flash loaded again drops the translations along with the decoded blocks: the new code runs,
// translated anew.
TEST(Jit, ReloadedFlashIsTranslatedAnew) {
  if (!sim::Cpu::jit_built()) GTEST_SKIP() << "no translator in this build";
  Machine m;
  Program p{"", "", "", {0x2001, 0x3001, 0x2808, 0xD1FC, 0xBE00}, 0};  // r0 = 1; to 8
  start(m, p, true);
  m.run(1000);
  ASSERT_EQ(m.cpu.reg(0), 8u);
  const std::uint64_t before = m.cpu.jit_translations();
  EXPECT_GT(before, 0u);
  p.code = {0x2002, 0x3002, 0x2810, 0xD1FC, 0xBE00};  // r0 = 2; to 16 by twos
  start(m, p, true);
  m.run(1000);
  EXPECT_EQ(m.cpu.reg(0), 16u);
  EXPECT_GT(m.cpu.jit_translations(), before);
}

}  // namespace
