// Core tests: flags of single instructions, cycle counts of sequences, undefined encodings,
// programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "cpu/disasm.h"
#include "machine.h"
#include "shapes.h"
#include "workload.h"

namespace {

using simtest::Machine;

constexpr std::uint32_t kCode = 0x08000100;       // where the fixture puts instructions
constexpr std::uint32_t kFaultBkpt = 0x08000080;  // HardFault vector target: BKPT #3

// A minimal vector table in flash whose HardFault handler is a BKPT, and hand-placed halfwords
// at kCode followed by BKPT #0; then a reset.
void place(Machine& m, std::initializer_list<std::uint16_t> ops) {
  std::vector<std::uint8_t> bytes;
  auto put32 = [&](std::uint32_t w) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  };
  put32(0x20001000);
  put32(kCode | 1);
  put32(0);
  put32(kFaultBkpt | 1);
  m.bus.load(0x08000000, bytes);
  const std::uint16_t bkpt3 = 0xBE03;
  m.bus.load(kFaultBkpt, {reinterpret_cast<const std::uint8_t*>(&bkpt3), 2});
  std::vector<std::uint16_t> code(ops);
  code.push_back(0xBE00);
  m.bus.load(kCode, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 2});
  m.chip.reset();
}

struct CpuCode : ::testing::Test {
  Machine m;
  void place(std::initializer_list<std::uint16_t> ops) { ::place(m, ops); }
  unsigned nzcv() const { return m.cpu.xpsr() >> 28; }
};

// ---- Flags: carry and overflow of add/subtract with carry, shifts by 0 and by >= 32 ----

struct FlagCase {
  const char* what;
  std::uint16_t op;  // operates on r0 (destination) and r1
  std::uint32_t r0, r1;
  unsigned nzcv_in;
  std::uint32_t r0_out;
  unsigned nzcv_out;
};

class Flags : public CpuCode, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(Flags, ResultAndFlags) {
  const FlagCase& c = GetParam();
  place({c.op});
  m.cpu.set_reg(0, c.r0);
  m.cpu.set_reg(1, c.r1);
  m.cpu.set_xpsr(c.nzcv_in << 28);
  m.run(100);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  ASSERT_EQ(m.cpu.pc(), kCode + 2) << "faulted: " << m.cpu.last_fault().reason;
  EXPECT_EQ(m.cpu.reg(0), c.r0_out) << std::hex << c.r0_out;
  EXPECT_EQ(nzcv(), c.nzcv_out) << "NZCV";
}

// NZCV as 0bNZCV.
INSTANTIATE_TEST_SUITE_P(
    Cpu, Flags,
    ::testing::Values(
        FlagCase{"adcs wraps to zero with carry in", 0x4148, 0xFFFFFFFF, 0, 0b0010, 0, 0b0110},
        FlagCase{"adcs signed overflow from carry in", 0x4148, 0x7FFFFFFF, 0, 0b0010, 0x80000000,
                 0b1001},
        FlagCase{"adcs two negatives to zero", 0x4148, 0x80000000, 0x80000000, 0b0000, 0, 0b0111},
        FlagCase{"sbcs no borrow in", 0x4188, 5, 3, 0b0010, 2, 0b0010},
        FlagCase{"sbcs borrow in", 0x4188, 5, 3, 0b0000, 1, 0b0010},
        FlagCase{"sbcs 0-0-borrow", 0x4188, 0, 0, 0b0000, 0xFFFFFFFF, 0b1000},
        FlagCase{"sbcs signed overflow", 0x4188, 0x80000000, 1, 0b0010, 0x7FFFFFFF, 0b0011},
        FlagCase{"rsbs of zero sets carry", 0x4248, 7, 0, 0b0000, 0, 0b0110},
        FlagCase{"rsbs of one borrows", 0x4248, 7, 1, 0b0010, 0xFFFFFFFF, 0b1000},
        FlagCase{"rsbs of most negative overflows", 0x4248, 7, 0x80000000, 0b0000, 0x80000000,
                 0b1001},
        FlagCase{"lsls reg by 0 keeps carry", 0x4088, 0x80000001, 0, 0b0010, 0x80000001, 0b1010},
        FlagCase{"lsls reg uses bottom byte only", 0x4088, 0x80000001, 0x100, 0b0000, 0x80000001,
                 0b1000},
        FlagCase{"lsls reg by 1", 0x4088, 0x80000001, 1, 0b0000, 2, 0b0010},
        FlagCase{"lsls reg by 32", 0x4088, 0x80000001, 32, 0b0000, 0, 0b0110},
        FlagCase{"lsls reg by 33", 0x4088, 0x80000001, 33, 0b0010, 0, 0b0100},
        FlagCase{"lsrs reg by 32", 0x40C8, 0x80000001, 32, 0b0000, 0, 0b0110},
        FlagCase{"lsrs reg by 33", 0x40C8, 0x80000001, 33, 0b0010, 0, 0b0100},
        FlagCase{"lsrs reg by 255", 0x40C8, 0xFFFFFFFF, 255, 0b0010, 0, 0b0100},
        FlagCase{"asrs reg by 31", 0x4108, 0x80000000, 31, 0b0010, 0xFFFFFFFF, 0b1000},
        FlagCase{"asrs reg by 40 negative", 0x4108, 0x80000000, 40, 0b0000, 0xFFFFFFFF, 0b1010},
        FlagCase{"asrs reg by 32 positive", 0x4108, 0x40000000, 32, 0b0010, 0, 0b0100},
        FlagCase{"rors by 1", 0x41C8, 0x80000001, 1, 0b0000, 0xC0000000, 0b1010},
        FlagCase{"rors by 32 sets C from bit 31", 0x41C8, 0x80000001, 32, 0b0000, 0x80000001,
                 0b1010},
        FlagCase{"rors by 0 keeps carry", 0x41C8, 0x80000001, 0, 0b0000, 0x80000001, 0b1000},
        FlagCase{"rors by 33 as by 1", 0x41C8, 0x00000003, 33, 0b0000, 0x80000001, 0b1010},
        FlagCase{"lsrs imm #32 (encoded 0)", 0x0808, 0, 0x80000000, 0b0000, 0, 0b0110},
        FlagCase{"asrs imm #32 (encoded 0)", 0x1008, 0, 0x80000000, 0b0000, 0xFFFFFFFF, 0b1010},
        FlagCase{"movs (lsls #0) keeps C and V", 0x0008, 5, 0, 0b0011, 0, 0b0111},
        FlagCase{"muls keeps C and V", 0x4348, 0x10000, 0x10000, 0b0011, 0, 0b0111},
        FlagCase{"cmp borrow", 0x4288, 1, 2, 0b0000, 1, 0b1000},
        FlagCase{"cmn carry out to zero", 0x42C8, 0xFFFFFFFF, 1, 0b0000, 0xFFFFFFFF, 0b0110},
        FlagCase{"adds imm3 overflow", 0x1C40, 0x7FFFFFFF, 0, 0b0000, 0x80000000, 0b1001},
        FlagCase{"subs imm8 below zero", 0x3801, 0, 0, 0b0010, 0xFFFFFFFF, 0b1000},
        FlagCase{"add hi (no flags)", 0x4408, 0xFFFFFFFF, 1, 0b1001, 0, 0b1001}),
    [](const auto& info) {
      std::string s = info.param.what;
      for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

// ---- Encodings that must end in HardFault ----

struct BadCase {
  const char* what;
  std::uint16_t op, op2;
};

class Undefined : public CpuCode, public ::testing::WithParamInterface<BadCase> {};

TEST_P(Undefined, RaisesHardFault) {
  const BadCase& c = GetParam();
  place({c.op, c.op2});
  m.run(100);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.pc(), kFaultBkpt) << "did not fault";
  EXPECT_EQ(m.cpu.ipsr(), sim::kExcHardFault);
  EXPECT_EQ(m.cpu.last_fault().pc, kCode);
  EXPECT_EQ(m.cpu.reg(13), 0x20001000u - 32) << "one exception frame";
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, Undefined,
    ::testing::Values(BadCase{"udf", 0xDE00, 0}, BadCase{"cbz_v7", 0xB100, 0},
                      BadCase{"it_v7", 0xBF08, 0}, BadCase{"rev_unused_op", 0xBA80, 0},
                      BadCase{"setend", 0xB650, 0}, BadCase{"cps_other_bits", 0xB663, 0},
                      BadCase{"bx_nonzero_low_bits", 0x4701, 0}, BadCase{"blx_pc", 0x47F8, 0},
                      BadCase{"cmp_hi_both_low", 0x4508, 0}, BadCase{"cmp_hi_pc", 0x45F8, 0},
                      BadCase{"add_pc_pc", 0x44FF, 0}, BadCase{"push_empty", 0xB400, 0},
                      BadCase{"pop_empty", 0xBC00, 0}, BadCase{"ldm_empty", 0xC800, 0},
                      BadCase{"stm_empty", 0xC000, 0}, BadCase{"t32_11101", 0xE800, 0x0000},
                      BadCase{"t32_11111", 0xF800, 0x0000}, BadCase{"udf_w", 0xF7F0, 0xA000},
                      BadCase{"msr_bad_sysm", 0xF380, 0x8804},
                      BadCase{"msr_from_sp", 0xF38D, 0x8810}, BadCase{"mrs_to_pc", 0xF3EF, 0x8F10},
                      BadCase{"barrier_unknown", 0xF3BF, 0x8F30},
                      BadCase{"t32_data_processing", 0xF000, 0x0000}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CpuCode, UnpredictableStmKeepsBaseValueAndCountsUnknownAsOriginal) {
  // stmia r1!, {r0, r1}: r1 is in the list and not the lowest; we store its original value.
  place({0xC103});
  m.cpu.set_reg(0, 0xAAAA);
  m.cpu.set_reg(1, 0x20000400);
  m.run(100);
  EXPECT_EQ(m.word(0x20000400), 0xAAAAu);
  EXPECT_EQ(m.word(0x20000404), 0x20000400u);
  EXPECT_EQ(m.cpu.reg(1), 0x20000408u);
}

TEST_F(CpuCode, FaultingLoadLeavesRegistersUntouched) {
  // ldmia r0!, {r0, r1, r2} with the last word unmapped: no register changes.
  place({0xC807});
  m.cpu.set_reg(0, 0x20001FF8);
  m.cpu.set_reg(1, 0x1111);
  m.cpu.set_reg(2, 0x2222);
  m.run(100);
  EXPECT_EQ(m.cpu.pc(), kFaultBkpt);
  // The frame holds r0-r2 as they were before the ldm.
  const std::uint32_t frame = m.cpu.reg(13);
  EXPECT_EQ(m.word(frame + 0), 0x20001FF8u);
  EXPECT_EQ(m.word(frame + 4), 0x1111u);
  EXPECT_EQ(m.word(frame + 8), 0x2222u);
}

// ---- Cycle counts of instruction sequences (zero wait states) ----

struct CycleCase {
  const char* entry;
  std::uint64_t cycles, instructions;
};

class Cycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(Cycles, ExactCount) {
  const CycleCase& c = GetParam();
  Machine m("snippets");
  m.start_at(c.entry);
  const std::uint64_t c0 = m.cpu.cycles(), i0 = m.cpu.instructions();
  m.run(1000);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  ASSERT_EQ(m.cpu.faults(), 0u) << m.cpu.last_fault().reason << " at " << std::hex
                                << m.cpu.last_fault().pc;
  EXPECT_EQ(m.cpu.cycles() - c0, c.cycles);
  EXPECT_EQ(m.cpu.instructions() - i0, c.instructions);
}

// Expected counts are worked out instruction by instruction in snippets.s. POP with PC costs
// 4 + the number of other registers.
INSTANTIATE_TEST_SUITE_P(Cpu, Cycles,
                         ::testing::Values(CycleCase{"sn_dp", 12, 12}, CycleCase{"sn_ldst", 13, 7},
                                           CycleCase{"sn_multi", 21, 7},
                                           CycleCase{"sn_pop_pc", 12, 3},
                                           CycleCase{"sn_branches", 18, 8},
                                           CycleCase{"sn_bcond", 6, 4},
                                           CycleCase{"sn_system", 20, 5}, CycleCase{"sn_bl", 7, 2},
                                           CycleCase{"sn_hi_pc", 4, 2}),
                         [](const auto& info) { return std::string(info.param.entry); });

// ---- Decoded flash: where a run stops, reloading, code in SRAM ----

// A loop of one-cycle instructions, a literal load, loads, stores, push/pop, a call and
// branches (taken and not). Its start is word-aligned in flash and in SRAM alike.
constexpr std::initializer_list<std::uint16_t> kMixedLoop = {
    0x2405,          // movs r4, #5
    0x2520,          // movs r5, #0x20
    0x062D,          // lsls r5, r5, #24        (0x20000000)
    0xE001,          // b loop
    0x3301,          // sub: adds r3, #1
    0x4770,          // bx lr
    0x1840,          // loop: adds r0, r0, r1
    0x4F07,          // ldr r7, lit
    0x4042,          // eors r2, r0
    0x407A,          // eors r2, r7
    0x6028,          // str r0, [r5]
    0x682E,          // ldr r6, [r5]
    0x00D3,          // lsls r3, r2, #3
    0xF7FF, 0xFFF5,  // bl sub
    0xB403,          // push {r0, r1}
    0xBC03,          // pop {r0, r1}
    0x4286,          // cmp r6, r0
    0xD0FF,          // beq .+2 (taken, to the next instruction)
    0x3C01,          // subs r4, #1
    0xD1F0,          // bne loop
    0xE001,          // b .+6
    0x5678, 0x1234,  // lit: .word 0x12345678
    0x2109,          // movs r1, #9
};

struct Boundary {
  std::uint64_t cycles, instructions;
  std::uint32_t offset, lr_offset, r0, r2, r3;  // pc and lr from the code's start
};

// Every run ends at the first instruction boundary at or past its limit, as one instruction at
// a time would: a run of one-cycle instructions never carries it past. The boundaries come from
// the same code stepped in SRAM, which runs one instruction at a time.
TEST(CpuDecoded, ARunEndsAtTheFirstBoundaryAtOrPastItsLimit) {
  constexpr std::uint32_t kSramCode = 0x20000400;
  auto fresh = [](Machine& m) {
    place(m, kMixedLoop);
    m.cpu.set_reg(1, 3);
    m.cpu.set_reg(14, 0);
  };
  // lr from the code's start, once the call has set it
  auto lr_offset = [](Machine& m, std::uint32_t base) {
    return m.cpu.reg(14) ? m.cpu.reg(14) - base : 0;
  };
  std::vector<Boundary> steps;
  {
    Machine m;
    fresh(m);
    std::vector<std::uint16_t> code(kMixedLoop);
    code.push_back(0xBE00);
    m.bus.load(kSramCode, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 2});
    m.cpu.set_reg(15, kSramCode);
    while (m.cpu.stop() == sim::Stop::none) {
      steps.push_back({m.cpu.cycles(), m.cpu.instructions(), m.cpu.pc() - kSramCode,
                       lr_offset(m, kSramCode), m.cpu.reg(0), m.cpu.reg(2), m.cpu.reg(3)});
      m.chip.run_cycles(1);
    }
    ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
    ASSERT_EQ(m.cpu.faults(), 0u);
    steps.push_back({m.cpu.cycles(), m.cpu.instructions(), m.cpu.pc() - kSramCode,
                     lr_offset(m, kSramCode), m.cpu.reg(0), m.cpu.reg(2), m.cpu.reg(3)});
  }
  const std::uint64_t start = steps.front().cycles;
  for (std::uint64_t n = 1; n <= steps.back().cycles - start; ++n) {
    Machine m;
    fresh(m);
    m.chip.run_cycles(n);
    const auto want = std::find_if(steps.begin(), steps.end(),
                                   [&](const Boundary& b) { return b.cycles >= start + n; });
    ASSERT_NE(want, steps.end());
    EXPECT_EQ(m.cpu.cycles(), want->cycles) << "limit " << n;
    EXPECT_EQ(m.cpu.instructions(), want->instructions) << "limit " << n;
    EXPECT_EQ(m.cpu.pc() - kCode, want->offset) << "limit " << n;
    EXPECT_EQ(lr_offset(m, kCode), want->lr_offset) << "limit " << n;
    EXPECT_EQ(m.cpu.reg(0), want->r0) << "limit " << n;
    EXPECT_EQ(m.cpu.reg(2), want->r2) << "limit " << n;
    EXPECT_EQ(m.cpu.reg(3), want->r3) << "limit " << n;
  }
  // Before each instruction: 4 before the loop, five passes of 16, 2 after it, the BKPT; and
  // the stop.
  EXPECT_EQ(steps.size(), 4 + 5 * 16 + 2 + 1 + 1u);
}

// One instruction at a time (a debugger's steps) decodes a block at every address; across all
// of flash that outgrows the decoded cache, which then runs on undecoded and starts over.
TEST(CpuDecoded, SteppingThroughAllOfFlashOutgrowsTheCacheAndRunsOn) {
  Machine m;
  place(m, {});
  std::vector<std::uint16_t> code((sim::Bus::kFlashBase + sim::Bus::kFlashSize - kCode) / 2,
                                  0x3001);  // adds r0, #1
  code.back() = 0xBE00;
  m.bus.load(kCode, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 2});
  m.chip.reset();
  const std::uint64_t i0 = m.cpu.instructions();
  std::uint64_t steps = 0;
  for (; m.cpu.stop() == sim::Stop::none && steps <= code.size(); ++steps) m.chip.run_cycles(1);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.reg(0), code.size() - 1);
  EXPECT_EQ(m.cpu.instructions() - i0, code.size() - 1);
  m.chip.reset();  // and the next run from the start, in one go
  m.cpu.set_reg(0, 0);
  m.run(100'000);
  EXPECT_EQ(m.cpu.reg(0), code.size() - 1);
}

// A store that pends an interrupt ends the run of one-cycle instructions after it: the
// handler is entered at the next boundary, as one instruction at a time would enter it.
TEST_F(CpuCode, AnInterruptPendedByAStoreIsTakenRightAfterIt) {
  place({
      0x4903,          // ldr r1, icsr
      0x4A04,          // ldr r2, pendsvset
      0x2000,          // movs r0, #0
      0x600A,          // str r2, [r1]          (PendSV pending)
      0x3001,          // adds r0, #1
      0x3001,          // adds r0, #1
      0x3001,          // adds r0, #1
      0xE003,          // b .+10
      0xED04, 0xE000,  // icsr: .word 0xE000ED04
      0x0000, 0x1000,  // pendsvset: .word 0x10000000
  });
  constexpr std::uint32_t kPendSvBkpt = 0x08000090;
  const std::uint32_t vector = kPendSvBkpt | 1;
  const std::uint16_t bkpt1 = 0xBE01;
  m.bus.load(0x08000000 + 4 * 14, {reinterpret_cast<const std::uint8_t*>(&vector), 4});
  m.bus.load(kPendSvBkpt, {reinterpret_cast<const std::uint8_t*>(&bkpt1), 2});
  m.run(1000);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.stop_event().message, "BKPT #1");
  EXPECT_EQ(m.cpu.reg(0), 0u) << "one-cycle instructions ran past the store";
}

// An armed breakpoint ends the run before its instruction, also in an idle loop that is
// being fast-forwarded: the iteration that proves it idle runs for real.
TEST_F(CpuCode, ABreakpointEndsTheRunInAnIdleLoop) {
  place({
      0x680A,  // loop: ldr r2, [r1]      (r1: a zero word in SRAM)
      0x2A00,  // cmp r2, #0
      0xD0FC,  // beq loop
  });
  m.cpu.set_reg(1, 0x20000100);
  m.run(1'000'000);
  ASSERT_GT(m.cpu.skipped_cycles(), 0u) << "the loop is fast-forwarded";
  m.cpu.set_breakpoints({kCode + 2});
  m.cpu.arm_breakpoints(true);
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t c0 = m.cpu.cycles();
    m.run(1'000'000);
    ASSERT_TRUE(m.cpu.at_breakpoint()) << "pass " << i;
    EXPECT_EQ(m.cpu.pc(), kCode + 2);
    EXPECT_LE(m.cpu.cycles() - c0, 6u) << "within one pass of the loop";
    m.cpu.arm_breakpoints(false);  // on, past it, as a debugger resumes
    m.run(1);
    m.cpu.arm_breakpoints(true);
  }
  m.cpu.set_breakpoints({});
  m.run(1'000);
  EXPECT_FALSE(m.cpu.at_breakpoint());
}

// A breakpoint inserted after its code was decoded, in the middle of a block, still stops the
// run there; removed (and a repeated insert or removal changes nothing), the run goes through.
TEST_F(CpuCode, BreakpointsAddedAndRemovedInDecodedCode) {
  place({
      0x2000,  // movs r0, #0
      0x3001,  // loop: adds r0, #1
      0x3001,  // adds r0, #1
      0x2814,  // cmp r0, #20
      0xD1FB,  // bne loop
  });
  const std::uint32_t mid = kCode + 4;
  m.run(12);  // the loop is decoded and runs from its blocks
  ASSERT_EQ(m.cpu.stop(), sim::Stop::none);
  EXPECT_TRUE(m.cpu.insert_breakpoint(mid));
  EXPECT_FALSE(m.cpu.insert_breakpoint(mid));
  EXPECT_TRUE(m.cpu.insert_breakpoint(kCode + 0x40));
  EXPECT_EQ(m.cpu.breakpoints(), (std::vector<std::uint32_t>{mid, kCode + 0x40}));
  m.cpu.arm_breakpoints(true);
  m.run(100);
  ASSERT_TRUE(m.cpu.at_breakpoint());
  EXPECT_EQ(m.cpu.pc(), mid);
  const std::uint32_t r0 = m.cpu.reg(0);
  EXPECT_EQ(r0 % 2, 1u) << "stopped between the two adds";
  EXPECT_TRUE(m.cpu.remove_breakpoint(mid));
  EXPECT_FALSE(m.cpu.remove_breakpoint(mid));
  EXPECT_TRUE(m.cpu.is_breakpoint(kCode + 0x40));
  m.run(100);
  EXPECT_FALSE(m.cpu.at_breakpoint());
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.reg(0), 20u);
}

// Flash loaded again between runs (a debugger's load) runs the new code, not the decoded old.
TEST_F(CpuCode, ReloadedFlashRunsTheNewCode) {
  place({0x2001, 0x3001});  // movs r0, #1; adds r0, #1
  m.run(100);
  ASSERT_EQ(m.cpu.reg(0), 2u);
  place({0x2007, 0x3003});  // movs r0, #7; adds r0, #3
  m.run(100);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.reg(0), 10u);
}

// Code in SRAM runs as it is at each fetch: a store over the next instruction takes effect.
TEST_F(CpuCode, CodeInSramSeesItsOwnStores) {
  place({});
  const std::uint16_t code[] = {
      0x8011,  // strh r1, [r2]           (r2: the movs below)
      0x2001,  // movs r0, #1             (becomes movs r0, #7)
      0xBE00,  // bkpt #0
  };
  m.bus.load(0x20000100, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
  m.cpu.set_reg(1, 0x2007);
  m.cpu.set_reg(2, 0x20000102);
  m.cpu.set_reg(15, 0x20000100);
  m.run(100);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.reg(0), 7u);
  EXPECT_EQ(m.cpu.instructions(), 2u);
}

// ---- Whole programs ----

TEST(Cpu, AluProgramRegisters) {
  Machine m("alu");
  m.chip.reset();
  m.run();
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.stop_event().message, "BKPT #66");
  const std::uint32_t expect[8] = {0xFF12,     1,          0x12345678, 0x78563412,
                                   0x34127856, 0xFFFFFF80, 0xFFFFC080, 0xFFFFFFFF};
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(m.cpu.reg(i), expect[i]) << "r" << i;
  EXPECT_EQ(m.cpu.xpsr() >> 28, 0u) << "adcs 0 + 0 + 1 clears N Z C V";
  EXPECT_EQ(m.cpu.instructions(), 17u);
  EXPECT_EQ(m.cpu.cycles(), 18u) << "16 one-cycle instructions and one literal load";
}

TEST(Cpu, CompiledWorkloadMatchesHost) {
  Machine m("cprog");
  m.chip.reset();
  m.run(10'000'000);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt) << m.cpu.stop_event().message;
  ASSERT_EQ(m.cpu.faults(), 0u) << m.cpu.last_fault().reason;
  unsigned expect[WORKLOAD_RESULTS] = {};
  workload(expect);
  expect[WORKLOAD_RESULTS - 1] = 0x1234ABCD;
  const std::uint32_t results = m.sym("results");
  for (unsigned i = 0; i < WORKLOAD_RESULTS; ++i)
    EXPECT_EQ(m.word(results + 4 * i), expect[i]) << "result " << i;
}

TEST(Cpu, CompiledCppMatchesHost) {
  Machine m("cppprog");
  m.chip.reset();
  m.run(10'000'000);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt) << m.cpu.stop_event().message;
  ASSERT_EQ(m.cpu.faults(), 0u) << m.cpu.last_fault().reason;
  unsigned expect[SHAPES_RESULTS] = {};
  shapes(expect);
  const std::uint32_t results = m.sym("cpp_results");
  for (unsigned i = 0; i < SHAPES_RESULTS; ++i)
    EXPECT_EQ(m.word(results + 4 * i), expect[i]) << "result " << i;
}

TEST(Cpu, DisassemblesFromTheDecodeTable) {
  struct D {
    std::uint32_t addr;
    std::uint16_t op, op2;
    const char* text;
  };
  const D cases[] = {
      {0, 0x4148, 0, "adcs r0, r1"},
      {0, 0xB510, 0, "push {r4, lr}"},
      {0, 0xBD10, 0, "pop {r4, pc}"},
      {0, 0x4A04, 0, "ldr r2, [pc, #16]"},
      {0x100, 0xE7FE, 0, "b 0x00000100"},
      {0x100, 0xD0FE, 0, "beq 0x00000100"},
      {0x100, 0xF000, 0xF802, "bl 0x00000108"},
      {0x200, 0xF7FF, 0xFF7E, "bl 0x00000100"},
      {0, 0xF3EF, 0x8010, "mrs r0, primask"},
      {0, 0xF383, 0x8808, "msr msp, r3"},
      {0, 0xF3BF, 0x8F5F, "dmb"},
      {0, 0xF3BF, 0x8F7F, "udf.w (0xf3bf 0x8f7f)"},
      {0, 0x0848, 0, "lsrs r0, r1, #1"},
      {0, 0x0808, 0, "lsrs r0, r1, #32"},
      {0, 0x4687, 0, "mov pc, r0"},
      {0, 0xBF30, 0, "wfi"},
      {0, 0xC907, 0, "ldmia r1, {r0, r1, r2}"},
      {0, 0xCB07, 0, "ldmia r3!, {r0, r1, r2}"},
      {0, 0xDE00, 0, "udf #0"},
      {0, 0xB672, 0, "cpsid i"},
  };
  for (const D& d : cases)
    EXPECT_EQ(sim::disassemble(d.addr, d.op, d.op2), d.text) << std::hex << d.op;
}

}  // namespace

namespace {

// Every 16-bit opcode, run once with all registers pointing into SRAM: the simulator never
// crashes, and an opcode outside the decode table always ends in HardFault as undefined.
TEST(CpuAllOpcodes, UndefinedOnesFaultAndNoneCrash) {
  Machine m;
  std::uint32_t vec[4] = {0x20001000, 0x20000001, 0, 0x08000011};
  const std::uint16_t fault_bkpt = 0xBE03;
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vec), sizeof vec});
  m.bus.load(0x08000010, {reinterpret_cast<const std::uint8_t*>(&fault_bkpt), 2});
  unsigned undefined = 0;
  for (std::uint32_t op = 0; op < 0x10000; ++op) {
    const std::uint16_t code[3] = {static_cast<std::uint16_t>(op), 0x8000, 0xBE00};
    m.bus.load(0x20000000, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
    m.chip.reset();
    for (unsigned r = 0; r < 13; ++r) m.cpu.set_reg(r, 0x20000800);
    const std::uint64_t faults = m.cpu.faults();
    m.run(64);
    if (std::string(sim::instruction_name(static_cast<std::uint16_t>(op))) == "undefined") {
      ++undefined;
      ASSERT_EQ(m.cpu.faults(), faults + 1) << std::hex << op;
      ASSERT_NE(m.cpu.last_fault().reason.find("undefined instruction"), std::string::npos)
          << std::hex << op;
    }
  }
  // At least the first halfwords of the 32-bit classes 11101 and 11111 (4096 opcodes) are outside.
  EXPECT_GT(undefined, 4096u);
}

}  // namespace
