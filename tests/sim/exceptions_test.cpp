// Exception model: SysTick, NVIC priorities and nesting, PRIMASK, faults, lockup, sleep, reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine.h"

namespace {

using simtest::Machine;

// The exceptions program with one scenario started from its sc_* entry.
struct CpuScenario : ::testing::Test {
  Machine m{"exceptions"};
  void run(const char* entry, std::uint64_t max_cycles = 100'000) {
    m.start_at(entry);
    m.run(max_cycles);
  }
  std::vector<std::uint32_t> log() {
    std::vector<std::uint32_t> v;
    const std::uint32_t n = m.word(m.sym("log_n"));
    for (std::uint32_t i = 0; i < n && i < 16; ++i) v.push_back(m.word(m.sym("log") + 4 * i));
    return v;
  }
  std::uint32_t var(const char* name) { return m.word(m.sym(name)); }
  void expect_thread_bkpt() {
    ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt) << m.cpu.stop_event().message;
    EXPECT_EQ(m.cpu.ipsr(), 0u) << "back in thread mode";
    EXPECT_EQ(m.cpu.reg(13), 0x20002000u) << "stack balanced";
  }
};

TEST_F(CpuScenario, SysTickInterruptTakenAndReturned) {
  run("sc_systick");
  expect_thread_bkpt();
  EXPECT_EQ(var("ticks"), 3u);
  // Wrap at T (1 -> 0), entry 16 cycles, then the handler's literal load (2): the CVR read
  // happens 18 cycles after the wrap; the counter went 0 -> 99 at T + 1.
  EXPECT_EQ(var("st_cvr_seen"), 99u - 17u);
  EXPECT_EQ(m.cpu.reg(3), 0x00010000u) << "COUNTFLAG still set after disabling";
  EXPECT_EQ(m.cpu.reg(4), 0u) << "reading CSR cleared COUNTFLAG";
}

TEST_F(CpuScenario, SysTickWrapsEveryReloadPlusOneCycles) {
  // Three wraps at 100-cycle intervals after the counter starts; the run stops soon after the
  // third.
  m.start_at("sc_systick");
  m.run(100'000);
  const std::uint64_t cycles = m.cpu.cycles();
  EXPECT_GT(cycles, 300u);
  EXPECT_LT(cycles, 300u + 80u);
}

TEST_F(CpuScenario, HigherPriorityNestsLowerWaitsForReturn) {
  run("sc_nest");
  expect_thread_bkpt();
  // IRQ0 (0x80) pends IRQ1 (0x40, preempts at once) and IRQ2 (0xC0, taken after IRQ0 returns).
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{0x110, 0x111, 0x211, 0x210, 0x112, 0x212}));
}

TEST_F(CpuScenario, PrimaskHoldsInterruptsBackAndTiesGoToTheLowerNumber) {
  run("sc_primask");
  expect_thread_bkpt();
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{0x77, 0x114, 0x214, 0x115, 0x215, 0x78}));
  EXPECT_EQ(m.cpu.primask(), 0u);
}

struct FaultCase {
  const char* entry;
  const char* at;      // symbol of the faulting instruction
  const char* reason;  // part of the reported reason
};

class Faults : public CpuScenario, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, HardFaultWithFrameAtTheFaultingInstruction) {
  const FaultCase& c = GetParam();
  run(c.entry);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.stop_event().message, "BKPT #3") << "stopped in the HardFault handler";
  EXPECT_EQ(var("fault_ipsr"), 3u);
  EXPECT_EQ(var("fault_pc"), m.sym(c.at));
  EXPECT_EQ(var("fault_xpsr") & 0x3F, 0u) << "faulted from thread mode";
  EXPECT_EQ(m.cpu.last_fault().pc, m.sym(c.at));
  EXPECT_NE(m.cpu.last_fault().reason.find(c.reason), std::string::npos)
      << m.cpu.last_fault().reason;
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, Faults,
    ::testing::Values(FaultCase{"sc_unaligned", "at_unaligned",
                                "unaligned word load at 0x20000001"},
                      FaultCase{"sc_unmapped", "at_unmapped", "unmapped address 0x30000000"},
                      FaultCase{"sc_udf", "at_udf", "undefined instruction 0xDE05"},
                      FaultCase{"sc_flash_write", "at_flash_write", "read-only address 0x08000100"},
                      FaultCase{"sc_svc_masked", "at_svc_masked", "SVC"},
                      FaultCase{"sc_thumb_bit", "at_thumb_bit", "Thumb bit"}),
    [](const auto& info) { return std::string(info.param.entry); });

TEST_F(CpuScenario, FaultInsideHardFaultLocksUp) {
  std::vector<sim::StopEvent> stops;
  m.cpu.set_stop_observer([&](const sim::StopEvent& e) { stops.push_back(e); });
  run("sc_lockup");
  ASSERT_EQ(m.cpu.stop(), sim::Stop::lockup);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].reason, sim::Stop::lockup);
  EXPECT_EQ(m.cpu.faults(), 2u);
  EXPECT_EQ(m.cpu.ipsr(), 3u);
  EXPECT_NE(stops[0].message.find("undefined instruction 0xDE01"), std::string::npos)
      << stops[0].message;
  // A locked-up core no longer executes, but time still passes.
  const std::uint64_t instr = m.cpu.instructions();
  m.cpu.run_until(m.sched.now() + 1000 * m.cpu.cycle_period());
  EXPECT_EQ(m.cpu.instructions(), instr);
}

TEST_F(CpuScenario, SvcEntersItsHandlerAndReturnsAfterTheCall) {
  run("sc_svc");
  expect_thread_bkpt();
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{0x0B, 0x55}));
}

TEST_F(CpuScenario, NmiFromIcsrIsTakenEvenWithPrimask) {
  run("sc_nmi");
  expect_thread_bkpt();
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{0x2}));
}

TEST_F(CpuScenario, FrameRealignsToEightBytesAndRestoresSp) {
  run("sc_align");
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  const std::uint32_t sp_before = m.cpu.reg(5);
  EXPECT_EQ(sp_before % 8, 4u);
  EXPECT_EQ(var("handler_sp"), (sp_before - 32) & ~7u);
  EXPECT_TRUE(var("fault_xpsr") & (1u << 9)) << "stacked xPSR records the realignment";
  EXPECT_EQ(m.cpu.reg(6), sp_before) << "SP restored after return";
}

TEST_F(CpuScenario, WfeConsumesAnEventThenSleepsUntilTheLimit) {
  run("sc_wfe", 5000);
  EXPECT_EQ(m.cpu.stop(), sim::Stop::none);
  EXPECT_TRUE(m.cpu.sleeping());
  EXPECT_EQ(m.cpu.reg(0), 1u);
  EXPECT_GE(m.cpu.cycles(), 5000u);
  // An interrupt wakes it: enable and pend IRQ0 from outside (as a model would).
  ASSERT_TRUE(m.bus.write32(0xE000E100, 1));
  m.chip.nvic().set_irq_line(0, true);
  m.chip.nvic().set_irq_line(0, false);  // the pend latched by the edge stays
  m.run(5000);
  EXPECT_FALSE(m.cpu.sleeping());
  EXPECT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.reg(0), 2u);
}

TEST_F(CpuScenario, AircrResetRequestResetsTheCore) {
  run("sc_reset");
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.pc(), m.sym("reset_handler"));
  EXPECT_EQ(m.cpu.stop_event().message, "BKPT #9");
}

TEST(CpuNvic, RegistersThroughTheBus) {
  Machine m;
  sim::Bus& b = m.bus;
  std::uint32_t v = 0;
  ASSERT_TRUE(b.write32(0xE000E100, 0x5));
  ASSERT_TRUE(b.write32(0xE000E180, 0x1));
  ASSERT_TRUE(b.read32(0xE000E100, v));
  EXPECT_EQ(v, 0x4u) << "ISER/ICER set and clear enables";
  ASSERT_TRUE(b.write32(0xE000E404, 0xFFFFFFFF));
  ASSERT_TRUE(b.read32(0xE000E404, v));
  EXPECT_EQ(v, 0xC0C0C0C0u) << "two priority bits per interrupt";
  EXPECT_EQ(m.cpu.priority(sim::kExcIrq0 + 7), 0xC0);
  EXPECT_FALSE(b.read8(0xE000E404, v)) << "IPR is word-only";
  EXPECT_FALSE(b.write16(0xE000E404, 0)) << "IPR is word-only";
  ASSERT_TRUE(b.read32(0xE000ED00, v));
  EXPECT_EQ(v, 0x410CC200u);
  ASSERT_TRUE(b.read32(0xE000ED14, v));
  EXPECT_EQ(v, 0x208u);
  ASSERT_TRUE(b.write32(0xE000ED14, 0));
  ASSERT_TRUE(b.read32(0xE000ED14, v));
  EXPECT_EQ(v, 0x208u) << "CCR is read-only";
  ASSERT_TRUE(b.write32(0xE000ED20, 0xFFFFFFFF));
  EXPECT_EQ(m.cpu.priority(sim::kExcSysTick), 0xC0);
  EXPECT_EQ(m.cpu.priority(sim::kExcPendSv), 0xC0);
  ASSERT_TRUE(b.write32(0xE000ED1C, 0x40000000));
  EXPECT_EQ(m.cpu.priority(sim::kExcSvc), 0x40);
  // AIRCR without the key does nothing.
  ASSERT_TRUE(b.write32(0xE000ED0C, 0x00000004));
  EXPECT_EQ(m.cpu.priority(sim::kExcSvc), 0x40);
}

TEST(CpuNvic, LevelLinesLatchPendingAndRepend) {
  Machine m;
  sim::Bus& b = m.bus;
  std::uint32_t v = 0;
  m.chip.nvic().set_irq_line(3, true);
  ASSERT_TRUE(b.read32(0xE000E200, v));
  EXPECT_EQ(v, 0x8u) << "a disabled line still shows pending";
  ASSERT_TRUE(b.write32(0xE000E280, 0x8));
  ASSERT_TRUE(b.read32(0xE000E200, v));
  EXPECT_EQ(v, 0x8u) << "clearing while the line is high pends again";
  m.chip.nvic().set_irq_line(3, false);
  ASSERT_TRUE(b.read32(0xE000E280, v));
  EXPECT_EQ(v, 0x8u) << "the edge stays latched after the line drops";
  ASSERT_TRUE(b.write32(0xE000E280, 0x8));
  ASSERT_TRUE(b.read32(0xE000E200, v));
  EXPECT_EQ(v, 0u);
  // ICSR: PENDSVSET / PENDSTSET read back, VECTPENDING names the best one.
  ASSERT_TRUE(b.write32(0xE000ED04, (1u << 28) | (1u << 26)));
  ASSERT_TRUE(b.read32(0xE000ED04, v));
  EXPECT_EQ(v & ((1u << 28) | (1u << 26)), (1u << 28) | (1u << 26));
  EXPECT_EQ((v >> 12) & 0x3F, 14u) << "PendSV before SysTick at equal priority";
  ASSERT_TRUE(b.write32(0xE000ED04, (1u << 27) | (1u << 25)));
  ASSERT_TRUE(b.read32(0xE000ED04, v));
  EXPECT_EQ(v & ((1u << 28) | (1u << 26)), 0u) << "PENDSVCLR / PENDSTCLR";
}

}  // namespace

namespace {

// SysTick counted lazily from the cycle count: a sleeping core (WFI, nothing pending) is
// advanced by exact cycle counts and the counter read through the bus.
struct SysTickCase {
  const char* what;
  std::uint32_t csr;  // written last, at cycle 0
  std::uint32_t reload;
  std::uint64_t cycles;
  std::uint32_t cvr;
  bool countflag;
};

class CpuSysTick : public ::testing::TestWithParam<SysTickCase> {};

TEST_P(CpuSysTick, CounterAfterCycles) {
  const SysTickCase& c = GetParam();
  Machine m;
  const std::uint32_t image[3] = {0x20001000, 0x08000009, 0xBF30BF30};  // vectors, then wfi; wfi
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(image), sizeof image});
  m.chip.reset();
  ASSERT_TRUE(m.bus.write32(0xE000E014, c.reload));
  ASSERT_TRUE(m.bus.write32(0xE000E018, 12345));  // any write clears the counter
  ASSERT_TRUE(m.bus.write32(0xE000E010, c.csr));
  m.cpu.run_until(c.cycles * m.cpu.cycle_period());
  ASSERT_EQ(m.cpu.cycles(), c.cycles);
  std::uint32_t cvr = 0, csr = 0;
  ASSERT_TRUE(m.bus.read32(0xE000E018, cvr));
  ASSERT_TRUE(m.bus.read32(0xE000E010, csr));
  EXPECT_EQ(cvr, c.cvr);
  EXPECT_EQ((csr >> 16) & 1, c.countflag ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, CpuSysTick,
    ::testing::Values(SysTickCase{"hclk_first_step_reloads", 5, 99, 2, 98,
                                  false},  // wfi itself takes 2
                      SysTickCase{"hclk_one_before_wrap", 5, 99, 99, 1, false},
                      SysTickCase{"hclk_wrap", 5, 99, 100, 0, true},
                      SysTickCase{"hclk_after_wrap_reloads", 5, 99, 101, 99, true},
                      SysTickCase{"hclk_two_and_a_half_periods", 5, 99, 250, 50, true},
                      SysTickCase{"hclk_24bit_reload", 5, 0xFFFFFFFF, 2, 0xFFFFFE, false},
                      SysTickCase{"div8_no_tick_yet", 1, 99, 7, 0, false},
                      SysTickCase{"div8_first_tick", 1, 99, 8, 99, false},
                      SysTickCase{"div8_wrap", 1, 99, 800, 0, true},
                      SysTickCase{"disabled_holds", 4, 99, 500, 0, false},
                      SysTickCase{"reload_zero_stays_zero", 5, 0, 500, 0, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CpuSysTickEvent, FollowsAClockChange) {
  Machine m;
  const std::uint32_t image[3] = {0x20001000, 0x08000009, 0xBF30BF30};
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(image), sizeof image});
  m.chip.reset();
  ASSERT_TRUE(m.bus.write32(0xE000E014, 999));
  ASSERT_TRUE(m.bus.write32(0xE000E010, 7));  // enable, interrupt, HCLK
  const sim::Time slow = m.cpu.cycle_period();
  m.cpu.run_until(500 * slow);
  EXPECT_EQ(m.sched.next_time(), 1000 * slow) << "wrap 1000 cycles after enabling";
  const sim::Time fast = sim::period_of(48'000'000);
  m.cpu.set_cycle_period(fast);
  EXPECT_EQ(m.sched.next_time(), 500 * slow + 500 * fast)
      << "the remaining 500 cycles at the new clock";
  m.cpu.run_until(m.sched.next_time());
  m.sched.fire_due();
  EXPECT_TRUE(m.cpu.is_pending(sim::kExcSysTick));
  EXPECT_EQ(m.cpu.cycles(), 1000u);
}

TEST(CpuBkpt, WithoutHaltingItIsAHardFault) {
  Machine m;
  const std::uint32_t image[4] = {0x20001000, 0x08000011, 0,
                                  0x08000013};     // reset 0x10, HardFault 0x12
  const std::uint16_t code[2] = {0xBE07, 0xE7FE};  // bkpt #7; b .
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(image), sizeof image});
  m.bus.load(0x08000010, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
  m.cpu.set_bkpt_halts(false);
  m.chip.reset();
  m.run(200);
  EXPECT_EQ(m.cpu.ipsr(), sim::kExcHardFault);
  EXPECT_EQ(m.cpu.last_fault().pc, 0x08000010u);
  EXPECT_EQ(m.cpu.last_fault().disasm, "bkpt #7");
  EXPECT_EQ(m.cpu.stop(), sim::Stop::hardfault_loop) << "the handler's B . ends the run";
}

// A handler branching to itself stops the core when the branch comes up, before it executes;
// in thread mode the same branch just spins (see the bare-mode limit test).
TEST(CpuSpin, BranchToSelfInAHandlerStopsAtOnce) {
  struct Case {
    const char* name;
    std::uint16_t first;  // the instruction at reset that enters the handler
    sim::Stop reason;
    unsigned exception;
  };
  const Case cases[] = {
      {"undefined -> HardFault", 0xDE00, sim::Stop::hardfault_loop, sim::kExcHardFault},
      {"svc -> SVCall", 0xDF00, sim::Stop::handler_loop, sim::kExcSvc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::uint32_t vectors[16] = {0x20001000, 0x08000101};
    vectors[sim::kExcHardFault] = 0x08000111;
    vectors[sim::kExcSvc] = 0x08000111;
    const std::uint16_t code[1] = {c.first};
    const std::uint16_t spin[2] = {0x2001, 0xE7FE};  // movs r0, #1; b .
    m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vectors), sizeof vectors});
    m.bus.load(0x08000100, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
    m.bus.load(0x08000110, {reinterpret_cast<const std::uint8_t*>(spin), sizeof spin});
    std::vector<sim::StopEvent> stops;
    m.chip.on_stop([&](const sim::StopEvent& e) { stops.push_back(e); });
    m.chip.reset();
    const std::uint64_t c0 = m.cpu.cycles(), i0 = m.cpu.instructions();
    m.run(100'000);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].reason, c.reason);
    EXPECT_EQ(stops[0].pc, 0x08000112u);
    EXPECT_EQ(stops[0].exception, c.exception);
    EXPECT_EQ(stops[0].disasm, "b 0x08000112");
    EXPECT_EQ(stops[0].message, "exception " + std::to_string(c.exception) + " spins on itself");
    EXPECT_EQ(m.cpu.pc(), 0x08000112u);
    // Entry (16) and the movs (1): the branch neither costs cycles nor counts.
    EXPECT_EQ(m.cpu.cycles() - c0, sim::kExceptionEntryCycles + 1);
    EXPECT_EQ(m.cpu.instructions() - i0, 2u);
  }
}

// Every SCS address belongs to a device: offsets without a register read 0 and are reported.
TEST(CpuScs, UnknownOffsetsAreReportedNotFaulted) {
  Machine m;
  std::vector<sim::AccessProblem> problems;
  m.chip.on_access_problem([&](const sim::AccessProblem& p) { problems.push_back(p); });
  struct Case {
    std::uint32_t addr;
    const char* device;
  };
  const Case cases[] = {{0xE000E000, "SysTick"},
                        {0xE000E104, "NVIC"},
                        {0xE000E420, "NVIC"},
                        {0xE000ED08, "SCB"},
                        {0xE000EFFC, "SCB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    problems.clear();
    std::uint32_t v = 1;
    ASSERT_TRUE(m.bus.read32(c.addr, v));
    EXPECT_EQ(v, 0u);
    ASSERT_TRUE(m.bus.write32(c.addr, 0xFFFFFFFF));
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_STREQ(problems[0].peripheral, c.device);
    EXPECT_EQ(problems[0].address, c.addr);
    EXPECT_FALSE(problems[0].write);
    EXPECT_TRUE(problems[1].write);
  }
  problems.clear();
  ASSERT_TRUE(m.bus.write32(0xE000ED00, 0));
  ASSERT_EQ(problems.size(), 1u) << "CPUID is read-only";
  EXPECT_NE(problems[0].what.find("read-only"), std::string::npos);
}

}  // namespace

namespace {

TEST(CpuSleep, SleepOnExitSleepsInsteadOfReturningToThread) {
  Machine m;
  std::uint32_t vec[16] = {0x20001000, 0x08000101};
  vec[14] = 0x08000103;                            // PendSV: bx lr
  const std::uint16_t code[2] = {0xE7FE, 0x4770};  // thread: b . ; handler: bx lr
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vec), sizeof vec});
  m.bus.load(0x08000100, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
  m.chip.reset();
  ASSERT_TRUE(m.bus.write32(0xE000ED10, 0x2));  // SLEEPONEXIT
  for (int round = 1; round <= 2; ++round) {
    m.cpu.set_pending(sim::kExcPendSv);
    const std::uint64_t before = m.cpu.instructions();
    m.run(1000);
    EXPECT_TRUE(m.cpu.sleeping()) << round;
    EXPECT_EQ(m.cpu.instructions() - before, 1u) << "only the handler's bx ran";
    EXPECT_EQ(m.cpu.ipsr(), 0u);
    EXPECT_EQ(m.cpu.pc(), 0x08000100u);
  }
}

TEST(CpuSleep, WfeWakesOnAPendingInterruptOnlyWithSevOnPend) {
  // cpsid i; wfe; bkpt: an interrupt that is not enabled cannot wake WFE, unless SEVONPEND
  // turns its becoming pending into an event.
  for (const bool sevonpend : {false, true}) {
    Machine m;
    const std::uint32_t vec[2] = {0x20001000, 0x08000101};
    const std::uint16_t code[3] = {0xB672, 0xBF20, 0xBE00};  // cpsid i; wfe; bkpt
    m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vec), sizeof vec});
    m.bus.load(0x08000100, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
    m.chip.reset();
    ASSERT_TRUE(m.bus.write32(0xE000ED10, sevonpend ? 0x10 : 0));
    m.run(100);
    ASSERT_TRUE(m.cpu.sleeping());
    m.chip.nvic().set_irq_line(5, true);  // not enabled
    m.run(100);
    EXPECT_EQ(m.cpu.stop() == sim::Stop::bkpt, sevonpend) << "SEVONPEND " << sevonpend;
  }
}

}  // namespace

namespace {

TEST(CpuExceptionCycles, EntryAndReturnCostSixteenEach) {
  // svc #0 (entry 16), handler bx lr (3 + return 16), then BKPT: 35 cycles, 2 instructions.
  Machine m;
  std::uint32_t vec[16] = {0x20001000, 0x08000101};
  vec[11] = 0x08000105;
  const std::uint16_t code[3] = {0xDF00, 0xBE00, 0x4770};  // svc #0; bkpt; (handler) bx lr
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vec), sizeof vec});
  m.bus.load(0x08000100, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
  m.chip.reset();
  m.run(100);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.pc(), 0x08000102u);
  EXPECT_EQ(m.cpu.cycles(), 35u);
  EXPECT_EQ(m.cpu.instructions(), 2u);
}

}  // namespace

namespace {

TEST(CpuSysTickEvent, ARegisterReadPastTheWrapStillPendsTheInterrupt) {
  // A caller that runs past the wrap event before firing it: the CVR read catches up with the
  // wrap and must pend SysTick itself.
  Machine m;
  const std::uint32_t image[3] = {0x20001000, 0x08000009, 0xBF30BF30};  // wfi; wfi
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(image), sizeof image});
  m.chip.reset();
  ASSERT_TRUE(m.bus.write32(0xE000E014, 99));
  ASSERT_TRUE(m.bus.write32(0xE000E010, 7));
  m.cpu.run_until(150 * m.cpu.cycle_period());  // past the wrap at 100, event not fired
  std::uint32_t cvr = 0;
  ASSERT_TRUE(m.bus.read32(0xE000E018, cvr));
  EXPECT_EQ(cvr, 50u);
  EXPECT_TRUE(m.cpu.is_pending(sim::kExcSysTick));
}

}  // namespace
