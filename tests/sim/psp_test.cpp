// Banked stack pointers and special registers: thread mode on PSP, MRS/MSR by SYSm, --bare.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "machine.h"

namespace {

using simtest::Machine;

// psp.s: thread mode switches to PSP, calls SVC, then a PendSV switches PSP to task B.
TEST(Psp, ThreadRunsOnPspHandlersOnMspAndReturnSwitchesTasks) {
  Machine m{"psp"};
  m.chip.reset();
  m.run(10'000);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt) << m.cpu.last_fault().reason;
  ASSERT_EQ(m.cpu.stop_event().message, "BKPT #2") << "task B runs";
  const std::uint32_t msp = 0x20002000, psp_top = m.sym("psp_top");
  auto var = [&](const char* name) { return m.word(m.sym(name)); };

  // Thread mode after MSR CONTROL: SP is PSP, MSP untouched.
  EXPECT_EQ(var("t_sp"), psp_top);
  EXPECT_EQ(var("t_msp"), msp);
  EXPECT_EQ(var("t_control"), 2u);
  // The SVC handler runs on MSP with SPSEL clear; the frame went to PSP.
  EXPECT_EQ(var("h_sp"), msp);
  EXPECT_EQ(var("h_psp"), psp_top - 32);
  EXPECT_EQ(var("h_lr"), 0xFFFFFFFDu);
  EXPECT_EQ(var("h_control"), 0u);
  EXPECT_EQ(var("h_r0"), 0x42u);
  EXPECT_EQ(var("h_pc"), m.sym("at_svc") + 2);
  // Back in thread mode on PSP, the frame popped.
  EXPECT_EQ(var("a_sp"), psp_top);
  EXPECT_EQ(var("a_control"), 2u);
  // PendSV took the thread's frame on PSP and returned through task B's stack.
  EXPECT_EQ(var("old_psp"), psp_top - 32);
  EXPECT_EQ(m.cpu.reg(0), 0xB0u) << "unstacked from task B's frame";
  EXPECT_EQ(m.cpu.ipsr(), 0u);
  EXPECT_EQ(m.cpu.control(), 2u);
  EXPECT_EQ(m.cpu.reg(13), m.sym("task_b_top"));
  EXPECT_EQ(m.cpu.psp(), m.sym("task_b_top"));
  EXPECT_EQ(m.cpu.msp(), msp);
}

TEST(Psp, ReturnToThreadOnPspFromANestedHandlerFaults) {
  // PendSV's handler: svc; SVC's handler: ldr r0, =0xFFFFFFFD; bx r0 (back to thread from a
  // nested handler is not a valid return).
  Machine m;
  std::uint32_t vec[16] = {0x20001000, 0x08000101, 0, 0x08000111};
  vec[sim::kExcSvc] = 0x08000105;
  vec[sim::kExcPendSv] = 0x08000103;
  const std::uint16_t code[8] = {0xBE00, 0xDF00, 0x4801, 0x4700, 0, 0, 0xFFFD, 0xFFFF};
  const std::uint16_t hardfault = 0xBE03;
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vec), sizeof vec});
  m.bus.load(0x08000100, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
  m.bus.load(0x08000110, {reinterpret_cast<const std::uint8_t*>(&hardfault), 2});
  m.chip.reset();
  ASSERT_TRUE(m.bus.write32(0xE000ED20, 0x00800000));  // PendSV 0x80: SVC can preempt it
  m.cpu.set_pending(sim::kExcPendSv);
  m.run(1000);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.stop_event().message, "BKPT #3");
  EXPECT_EQ(m.cpu.last_fault().reason, "invalid exception return 0xFFFFFFFD");
}

// ---- MRS / MSR: every SYSm with its read and write masks ----

constexpr std::uint32_t kCode = 0x08000100, kMsp = 0x20001000, kPsp = 0x20000800;

// Runs `ops` from kCode (then BKPT) in thread mode or, with `ipsr` set, as if in a handler.
struct SysReg : ::testing::Test {
  Machine m;
  void run(std::initializer_list<std::uint16_t> ops, std::uint32_t xpsr) {
    const std::uint32_t vec[4] = {kMsp, kCode | 1, 0, 0x080000F1};
    const std::uint16_t hardfault = 0xBE03;
    std::vector<std::uint16_t> code(ops);
    code.push_back(0xBE00);
    m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vec), sizeof vec});
    m.bus.load(0x080000F0, {reinterpret_cast<const std::uint8_t*>(&hardfault), 2});
    m.bus.load(kCode, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 2});
    m.chip.reset();
    m.cpu.set_psp(kPsp);
    m.cpu.set_xpsr(xpsr);
    m.run(100);
    ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
    ASSERT_EQ(m.cpu.stop_event().message, "BKPT #0") << m.cpu.last_fault().reason;
  }
};

constexpr std::uint16_t mrs_r0_hi = 0xF3EF;
constexpr std::uint16_t mrs_r0(unsigned sysm) {
  return static_cast<std::uint16_t>(0x8000 | sysm);
}
constexpr std::uint16_t msr_r1_hi = 0xF381;
constexpr std::uint16_t msr(unsigned sysm) {
  return static_cast<std::uint16_t>(0x8800 | sysm);
}

struct ReadCase {
  const char* name;
  unsigned sysm;
  std::uint32_t xpsr;  // N Z C V and IPSR going in
  std::uint32_t value;
};

class SysRegRead : public SysReg, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SysRegRead, MrsShowsItsFieldsOnly) {
  const ReadCase& c = GetParam();
  run({0xB672, mrs_r0_hi, mrs_r0(c.sysm)}, c.xpsr);  // cpsid i first: PRIMASK reads 1
  EXPECT_EQ(m.cpu.reg(0), c.value) << std::hex << m.cpu.reg(0);
}

// Flags 0b1010 and IPSR 11 (as in a handler); the T bit never reads through MRS.
INSTANTIATE_TEST_SUITE_P(Cpu, SysRegRead,
                         ::testing::Values(ReadCase{"apsr", 0, 0xA000000B, 0xA0000000},
                                           ReadCase{"iapsr", 1, 0xA000000B, 0xA000000B},
                                           ReadCase{"eapsr", 2, 0xA000000B, 0xA0000000},
                                           ReadCase{"xpsr", 3, 0xA000000B, 0xA000000B},
                                           ReadCase{"ipsr", 5, 0xA000000B, 0x0000000B},
                                           ReadCase{"epsr", 6, 0xA000000B, 0},
                                           ReadCase{"iepsr", 7, 0xA000000B, 0x0000000B},
                                           ReadCase{"msp", 8, 0, kMsp}, ReadCase{"psp", 9, 0, kPsp},
                                           ReadCase{"primask", 16, 0, 1},
                                           ReadCase{"control", 20, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
  const char* name;
  unsigned sysm;
  std::uint32_t ipsr;  // 0: thread mode
  std::uint32_t nzcv, primask, control, msp, psp;
};

class SysRegWrite : public SysReg, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SysRegWrite, MsrOfAllOnesChangesOnlyWhatItMay) {
  const WriteCase& c = GetParam();
  run({0x2100, 0x43C9, msr_r1_hi, msr(c.sysm)}, c.ipsr);  // movs r1, #0; mvns r1, r1
  EXPECT_EQ(m.cpu.xpsr() >> 28, c.nzcv) << "mvns leaves N set, Z clear";
  EXPECT_EQ(m.cpu.ipsr(), c.ipsr) << "IPSR is not writable";
  EXPECT_EQ(m.cpu.xpsr() >> 24 & 1, 1u) << "nor is the T bit";
  EXPECT_EQ(m.cpu.primask(), c.primask);
  EXPECT_EQ(m.cpu.control(), c.control) << "nPRIV stays 0";
  EXPECT_EQ(m.cpu.msp(), c.msp);
  EXPECT_EQ(m.cpu.psp(), c.psp);
  EXPECT_EQ(m.cpu.reg(13), c.control ? c.psp : c.msp) << "SP is the selected one";
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, SysRegWrite,
    ::testing::Values(WriteCase{"apsr", 0, 0, 0xF, 0, 0, kMsp, kPsp},
                      WriteCase{"iapsr", 1, 0, 0xF, 0, 0, kMsp, kPsp},
                      WriteCase{"eapsr", 2, 0, 0xF, 0, 0, kMsp, kPsp},
                      WriteCase{"xpsr", 3, 0, 0xF, 0, 0, kMsp, kPsp},
                      WriteCase{"ipsr", 5, 0, 0x8, 0, 0, kMsp, kPsp},
                      WriteCase{"epsr", 6, 0, 0x8, 0, 0, kMsp, kPsp},
                      WriteCase{"iepsr", 7, 0, 0x8, 0, 0, kMsp, kPsp},
                      WriteCase{"msp", 8, 0, 0x8, 0, 0, 0xFFFFFFFC, kPsp},
                      WriteCase{"psp", 9, 0, 0x8, 0, 0, kMsp, 0xFFFFFFFC},
                      WriteCase{"primask", 16, 0, 0x8, 1, 0, kMsp, kPsp},
                      WriteCase{"control_in_thread", 20, 0, 0x8, 0, 2, kMsp, kPsp},
                      WriteCase{"control_in_handler", 20, 11, 0x8, 0, 0, kMsp, kPsp}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysReg, MspWrittenFromPspThreadIsTheBankedOne) {
  // movs r0, #2; msr control, r0; ldr r1, =0x20000F00; msr msp, r1; mov r2, sp; mrs r3, psp
  run({0x2002, 0xF380, msr(20), 0x4903, 0xF381, msr(8), 0x466A, 0xF3EF, 0x8309, 0xBE00, 0x0F00,
       0x2000},
      0);
  EXPECT_EQ(m.cpu.msp(), 0x20000F00u);
  EXPECT_EQ(m.cpu.reg(2), kPsp) << "SP still reads PSP";
  EXPECT_EQ(m.cpu.reg(3), kPsp);
}

TEST(PspBare, JsonShowsTheBankedStackPointersAndControl) {
  const std::string cmd =
      std::string(BOARDSIM_EXE) + " --bare " + simtest::image_path("psp") + " 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  Machine m{"psp"};
  const std::string task_b_top = std::to_string(m.sym("task_b_top"));
  EXPECT_NE(out.find("\"sp\": " + task_b_top + ", "), std::string::npos) << out;
  EXPECT_NE(out.find("\"msp\": 536879104, \"psp\": " + task_b_top + ", \"control\": 2, "),
            std::string::npos)
      << out;
}

}  // namespace
