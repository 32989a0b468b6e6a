// The board's GDB target without a debugger: data accesses of instructions, exact steps,
// device watchpoints, BKPT and semihosting exits.
#include "app/gdb/board_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>

#include "app/gdb/monitor.h"
#include "chip/chip.h"
#include "session/session.h"
#include "session/times.h"
#include "soc/text.h"

namespace {

using sim::gdb::Access;
using sim::gdb::BoardTarget;
using sim::gdb::Reg;
using sim::gdb::StopReply;
using sim::gdb::WatchKind;

TEST(DataAccess, LoadsAndStoresOfEveryAddressingForm) {
  sim::Chip chip;
  sim::Cpu& c = chip.cpu();
  c.set_reg(0, 0x20000000);
  c.set_reg(1, 4);
  // The expected addresses of push and pop both start from this sp: push covers the 8 bytes below
  // it (0x20000FF8), and pop reads upwards from 0x20001000. That holds only because data_access
  // works out the access without carrying it out; if it moved sp or r0, later rows would be off.
  c.set_reg(13, 0x20001000);
  // Worked through for the pc-relative row: 0x08000102 + 4 is 0x08000106, aligned down to
  // 0x08000104, plus the offset 4 gives 0x08000108. An address that was already a multiple of four
  // would not exercise the alignment.
  c.set_reg(15, 0x08000102);  // LDR literal aligns pc + 4 down
  struct Case {
    std::uint16_t op;
    const char* text;
    // Length is the whole transfer in bytes, not the size of one register: push, pop and stmia
    // with two registers each give 8.
    std::uint32_t address, length;
    bool write;
  };
  const Case cases[] = {
      {0x5042, "str r2, [r0, r1]", 0x20000004, 4, true},
      {0x5C42, "ldrb r2, [r0, r1]", 0x20000004, 1, false},
      {0x5E42, "ldrsh r2, [r0, r1]", 0x20000004, 2, false},
      {0x6082, "str r2, [r0, #8]", 0x20000008, 4, true},
      {0x78C2, "ldrb r2, [r0, #3]", 0x20000003, 1, false},
      {0x80C2, "strh r2, [r0, #6]", 0x20000006, 2, true},
      {0x9A02, "ldr r2, [sp, #8]", 0x20001008, 4, false},
      {0x4A01, "ldr r2, [pc, #4]", 0x08000108, 4, false},
      {0xB510, "push {r4, lr}", 0x20000FF8, 8, true},
      {0xBD10, "pop {r4, pc}", 0x20001000, 8, false},
      {0xC006, "stmia r0!, {r1, r2}", 0x20000000, 8, true},
  };
  for (const Case& k : cases) {
    const auto a = sim::gdb::data_access(c, k.op);
    // Fatal on purpose, since the lines below dereference the optional.
    ASSERT_TRUE(a) << k.text;
    EXPECT_EQ(a->address, k.address) << k.text;
    EXPECT_EQ(a->length, k.length) << k.text;
    EXPECT_EQ(a->write, k.write) << k.text;
  }
  // An instruction that works on registers alone yields no access, and neither does a multiple
  // transfer whose register list is empty (the low byte of 0xC000).
  EXPECT_FALSE(sim::gdb::data_access(c, 0x1840)) << "adds r0, r0, r1";
  EXPECT_FALSE(sim::gdb::data_access(c, 0xC000)) << "ldm with an empty list is undefined";
}

sim::SessionConfig board_images() {
  sim::SessionConfig cfg;
  // The directory macro is joined to the file names as adjacent string literals, so the build has
  // to define it as a quoted string.
  cfg.images = {FIRMWARE_BUILD_DIR "/starter.elf", FIRMWARE_BUILD_DIR "/firmware.elf"};
  return cfg;
}

TEST(BoardTarget, StepRunsExactlyOneInstruction) {
  sim::Session session(board_images());
  BoardTarget t(session);
  for (int i = 0; i < 50; ++i) {
    // Plain auto makes a copy, so the old count survives the step even if clock() hands out a
    // reference.
    const auto before = t.clock();
    ASSERT_EQ(t.step().kind, StopReply::Kind::Stepped);
    EXPECT_EQ(t.clock().instructions, before.instructions + 1) << "step " << i;
  }
}

TEST(BoardTarget, DeviceWatchpointStopsAfterTheHandlerTouchesTheTimer) {
  sim::Session session(board_images());
  sim::Machine& m = session.machine();
  BoardTarget t(session);
  constexpr std::uint32_t kTim6Sr = 0x40001010;
  std::uint8_t sr[4];
  ASSERT_TRUE(t.read_memory(kTim6Sr, sr));  // a peek: no access seen, nothing reported
  // Set only after the peek above, so the stop checked below comes from the firmware's own write
  // to the register.
  ASSERT_TRUE(t.insert_watchpoint(WatchKind::Write, kTim6Sr, 4));
  const auto handler = m.symbol_info("TIM6_IRQHandler");
  ASSERT_TRUE(handler);
  // A single slice has to be enough here: if the timer has not fired within it, the reply is
  // Running and the test fails.
  const StopReply s = t.resume(10'000'000);
  ASSERT_EQ(s.kind, StopReply::Kind::Watchpoint);
  EXPECT_EQ(s.address, kTim6Sr);
  const std::uint32_t pc = t.read_register(Reg::Pc);
  // Bit 0 of a Thumb function's symbol marks the instruction set and is not part of the address,
  // so it is cleared before comparing with pc. The range is half open, from the entry to entry +
  // size.
  EXPECT_GE(pc, handler->value & ~1u);
  EXPECT_LT(pc, (handler->value & ~1u) + handler->size) << "stopped inside the handler";
  // The low six bits of xPSR hold the active exception number. Device interrupts start at 16, so
  // 33 is interrupt 17, which shows that the core is still in handler mode and not merely at an
  // address in that range.
  EXPECT_EQ(t.read_register(Reg::Xpsr) & 0x3F, 33u);
}

// The core watches breakpoints at full speed; it stops where one instruction at a time does
// (forced here by a watchpoint on flash, which nothing writes): the same cycle, instruction
// and pc at every hit, run in slices of any size. One breakpoint is where the timer handler is
// entered, the other 19 instructions into it, in straight-line code after an SRAM load (past
// the timer's registers, whose accesses end a decoded block anyway).
TEST(BoardTarget, BreakpointsStopWhereSteppingStops) {
  struct Hit {
    std::uint64_t cycles, instructions;
    std::uint32_t pc;
    bool operator==(const Hit&) const = default;
  };
  // Found once in a session of their own and then used in fresh ones. This works because each
  // session starts from the same images and repeats the same run.
  std::uint32_t entry = 0, inside = 0;
  {
    sim::Session session(board_images());
    sim::Machine& m = session.machine();
    BoardTarget t(session);
    const auto handler = m.symbol_info("TIM6_IRQHandler");
    ASSERT_TRUE(handler);
    entry = handler->value & ~1u;
    ASSERT_TRUE(t.insert_breakpoint(entry, false));
    StopReply s = t.resume(1'000'000);
    while (s.kind == StopReply::Kind::Running) s = t.resume(1'000'000);
    ASSERT_EQ(s.kind, StopReply::Kind::Breakpoint);
    // The first of these steps has to leave the address where the breakpoint at entry is still
    // set, so stepping must not report that breakpoint again.
    for (int i = 0; i < 19; ++i) ASSERT_EQ(t.step().kind, StopReply::Kind::Stepped);
    inside = t.read_register(Reg::Pc);
  }
  // Runs a new session from its start and gathers up to six breakpoint stops, so that calls differ
  // only in slice size and in whether stepping is forced. Any stop that is neither Breakpoint nor
  // Running ends the gathering early, and the short list then fails the comparison.
  auto hits = [&](bool stepping, std::uint64_t slice) {
    sim::Session session(board_images());
    BoardTarget t(session);
    EXPECT_TRUE(t.insert_breakpoint(entry, false));
    EXPECT_TRUE(t.insert_breakpoint(inside, false));
    if (stepping) {
      EXPECT_TRUE(t.insert_watchpoint(WatchKind::Write, 0x0800FFF0, 4));
    }
    std::vector<Hit> out;
    // The cap on slices ends the loop if breakpoints are no longer met, so a defect shows as a
    // short list and not as a hang.
    for (int slices = 0; out.size() < 6 && slices < 100'000; ++slices) {
      const StopReply s = t.resume(slice);
      if (s.kind == StopReply::Kind::Breakpoint)
        out.push_back({t.clock().cycles, t.clock().instructions, t.read_register(Reg::Pc)});
      else if (s.kind != StopReply::Kind::Running)
        break;
    }
    return out;
  };
  // The stepped run is the reference. Its size is asserted before the first two elements are
  // indexed.
  const std::vector<Hit> want = hits(true, 1'000'000);
  ASSERT_EQ(want.size(), 6u);
  EXPECT_EQ(want[0].pc, entry);
  EXPECT_EQ(want[1].pc, inside) << "both breakpoints are met, in turn";
  // The small odd size makes slices end at arbitrary points between hits, while 1 << 40 cycles is
  // so long that a stop has to come from the breakpoint and not from the end of a slice.
  for (const std::uint64_t slice : {1'000'000ull, 12'345ull, 1ull << 40}) {
    EXPECT_TRUE(hits(false, slice) == want) << "slices of " << slice << " cycles";
  }
}

sim::SessionConfig semihost_image() {
  sim::SessionConfig cfg;
  cfg.images = {SIM_TEST_IMAGES "/semihost.elf"};
  return cfg;
}

// Semihosting is not switched on here, so the image's BKPT instructions reach the debugger as
// stops. The exit test below runs the same image with it on.
TEST(BoardTarget, BkptHaltsIntoTheDebuggerAndStaysThere) {
  sim::Session session(semihost_image());
  BoardTarget t(session);
  ASSERT_EQ(t.resume(1'000'000).kind, StopReply::Kind::Bkpt);
  const std::uint32_t pc = t.read_register(Reg::Pc);
  EXPECT_EQ(t.resume(1'000'000).kind, StopReply::Kind::Bkpt);
  EXPECT_EQ(t.read_register(Reg::Pc), pc) << "BKPT does not execute";
  // BKPT is a 16-bit instruction, so pc + 2 is the one after it. The next stop must then be at a
  // later BKPT.
  t.write_register(Reg::Pc, pc + 2);  // as a user jumps over it
  ASSERT_EQ(t.resume(1'000'000).kind, StopReply::Kind::Bkpt);
  EXPECT_GT(t.read_register(Reg::Pc), pc + 2);
}

TEST(BoardTarget, SemihostingExitEndsTheRunWithItsStatus) {
  std::string text;
  sim::SessionConfig cfg = semihost_image();
  cfg.semihosting = true;
  // The callback writes to text by reference, so text is declared before the session and outlives
  // it.
  cfg.program_output = [&](std::string_view s) { text += s; };
  sim::Session session(cfg);
  BoardTarget t(session);
  StopReply s = t.resume(100'000'000);
  ASSERT_EQ(s.kind, StopReply::Kind::Exited);
  EXPECT_EQ(s.status, 7);
  EXPECT_EQ(text, "hello from the core\n!abcd");
  EXPECT_EQ(t.resume(1000).kind, StopReply::Kind::Exited) << "the end is for good";
}

// A reset keeps flash as a chip does (what gdb's load programmed); a reload brings the images
// bytes back from their files.
TEST(BoardTarget, ResetKeepsFlashAndReloadRestoresTheImages) {
  sim::Session session(board_images());
  sim::Machine& m = session.machine();
  BoardTarget t(session);
  const std::uint32_t main = *m.symbol("main") & ~1u;
  const std::uint32_t reset_pc = t.read_register(Reg::Pc);
  std::uint8_t original[4], now[4];
  ASSERT_TRUE(t.read_memory(main, original));
  // In little-endian order each pair is the halfword 0xE7FE, a branch to itself, so a core that
  // reaches main with these bytes in place just spins there.
  const std::uint8_t junk[4] = {0xFE, 0xE7, 0xFE, 0xE7};
  ASSERT_TRUE(t.write_memory(main, junk));
  ASSERT_TRUE(t.read_memory(main, now));
  EXPECT_EQ(now[0], 0xFE) << "flash takes a debugger's write";
  // Moves the core away from its starting point, so that the pc check after the reset proves
  // something.
  t.resume(100'000);
  t.reset();
  ASSERT_TRUE(t.read_memory(main, now));
  EXPECT_TRUE(std::equal(now, now + 4, junk)) << "reset undid the debugger's load";
  EXPECT_EQ(t.read_register(Reg::Pc), reset_pc) << "at the reset vector";
  t.resume(100'000);
  // Unlike reset, this must discard the junk, and it must also put pc back at the start.
  t.reload();
  ASSERT_TRUE(t.read_memory(main, now));
  EXPECT_TRUE(std::equal(now, now + 4, original));
  EXPECT_EQ(t.read_register(Reg::Pc), reset_pc);
}

// Breakpoints up to the stated number; one more is refused, one already set is not.
TEST(BoardTarget, BreakpointsBeyondTheLimitAreRefused) {
  sim::Session session(board_images());
  BoardTarget t(session);
  // Addresses two bytes apart, the smallest distance between Thumb instructions, fill all the
  // places. The refused address 0x08000000 lies outside this range, so it cannot pass as one
  // already set.
  for (std::uint32_t i = 0; i < BoardTarget::kMaxBreakpoints; ++i)
    ASSERT_TRUE(t.insert_breakpoint(0x0800'4000 + 2 * i, false)) << i;
  EXPECT_FALSE(t.insert_breakpoint(0x0800'0000, false));
  EXPECT_TRUE(t.insert_breakpoint(0x0800'4000, false)) << "already set";
  // Removes the second breakpoint of the loop (i = 1), which frees one place.
  EXPECT_TRUE(t.remove_breakpoint(0x0800'4002, false));
  EXPECT_TRUE(t.insert_breakpoint(0x0800'0000, false)) << "room again";
}

TEST(BoardTarget, AStopForGoodTellsTheDebuggerWhy) {
  sim::SessionConfig cfg;
  cfg.images = {SIM_TEST_IMAGES "/fault.elf"};
  sim::Session session(cfg);
  BoardTarget t(session);
  const StopReply s = t.resume(1'000'000);
  ASSERT_EQ(s.kind, StopReply::Kind::Lockup);
  EXPECT_NE(s.note.find("HardFault: load from unmapped address 0x60000000"), std::string::npos)
      << s.note;
  EXPECT_EQ(t.resume(1'000'000).kind, StopReply::Kind::Lockup) << "for good";
}

TEST(BoardTarget, TheRunsEndIsAnExit) {
  sim::SessionConfig cfg = board_images();
  cfg.duration = 2 * sim::kTicksPerMs;
  sim::Session session(cfg);
  BoardTarget t(session);
  const sim::Machine& m = session.machine();
  StopReply s;
  do s = t.resume(1'000'000);
  while (s.kind == StopReply::Kind::Running);
  EXPECT_EQ(s.kind, StopReply::Kind::Exited);
  EXPECT_EQ(s.status, 0);
  // A slice of 1,000,000 cycles is longer than 2 ms at this chip's 48 MHz, so the end of the run
  // has to cut the slice short and time must not overshoot the limit.
  EXPECT_EQ(m.now(), 2 * sim::kTicksPerMs);
}

// monitor peek takes the chip's register names as well as symbols and addresses.
TEST(BoardTarget, MonitorPeeksDeviceRegistersByName) {
  sim::Session session(board_images());
  BoardTarget t(session);
  t.resume(1'000'000);  // past the set-up: TIM6 counts to its reload value
  const auto by_name = sim::gdb::run_monitor(t, "peek TIM6.ARR:2");
  const auto by_address = sim::gdb::run_monitor(t, "peek 0x4000102C:2");
  ASSERT_TRUE(by_name.ok) << by_name.output;
  EXPECT_EQ(by_name.output, by_address.output);
  // rfind with position 0 matches only at the start of the string, so this is a prefix check: the
  // name must resolve to that address.
  EXPECT_EQ(by_name.output.rfind("0x4000102c: ", 0), 0u) << by_name.output;
  const auto wrong = sim::gdb::run_monitor(t, "peek TIM6.XYZ");
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.output.find("TIM6 has no register \"XYZ\"; its registers are CR1, DIER, SR"),
            std::string::npos)
      << wrong.output;
}

// ---- Going back ---------------------------------------------------------------------------

// Where the core stands: its clock and every register gdb reads.
struct Point {
  std::uint64_t cycles = 0, instructions = 0;
  sim::Time time = 0;
  std::vector<std::uint32_t> regs;
  bool operator==(const Point&) const = default;
};

// Registers are stored in gdb's numbering from 0 up, which is why describe() can take element 15
// as pc. Reading them must not move the core, since tests call this between steps.
Point point(BoardTarget& t) {
  Point p{t.clock().cycles, t.clock().instructions, t.clock().time, {}};
  for (unsigned r = 0; r < sim::gdb::kRegCount; ++r) p.regs.push_back(t.read_register(Reg{r}));
  return p;
}

std::string describe(const Point& p) {
  return "cycle " + std::to_string(p.cycles) + ", instruction " + std::to_string(p.instructions) +
         ", pc " + sim::hex(p.regs.at(15));
}

// Runs on to the next stop that is not the end of a slice.
StopReply resume_to_stop(BoardTarget& t) {
  // This loop has no limit of its own. The caller needs a breakpoint or watchpoint that will be
  // met, or a run that ends, or it never returns.
  StopReply s = t.resume(200'000);
  while (s.kind == StopReply::Kind::Running) s = t.resume(200'000);
  return s;
}

std::uint32_t address_of(sim::Session& s, const char* name) {
  const auto sym = s.symbol(name);
  // A gtest ASSERT cannot be used in a function that returns a value, so a missing symbol is
  // recorded as a failure and 0 is returned. The address is used without masking, both for
  // breakpoints and for comparison with pc.
  EXPECT_TRUE(sym) << name;
  return sym ? static_cast<std::uint32_t>(sym->value) : 0;
}

TEST(BoardTargetHistory, ReverseStepRetracesEveryForwardStep) {
  // Across the first timer interrupt's entry (instruction 4447) and over a checkpoint taken
  // further on, each step back lands where the step forward started.
  for (const std::uint64_t ahead : {0ull, 3'000'000'000ull}) {
    sim::Session session(board_images());
    BoardTarget t(session);
    if (ahead) {
      for (std::uint64_t run = 0; run < ahead;) {
        // Progress is counted from the clock and not from the size asked for, so the distance
        // stays right if a slice runs a little more or less.
        const auto before = t.clock().cycles;
        ASSERT_EQ(t.resume(50'000'000).kind, StopReply::Kind::Running);
        run += t.clock().cycles - before;
      }
    } else {
      // The 300 recorded steps then span instructions 4300 to 4600, with the interrupt entry at
      // 4447 about halfway.
      for (int i = 0; i < 4300; ++i) t.step();
    }
    std::vector<Point> forward;
    for (int i = 0; i < 300; ++i) {
      // Taken before the step, so forward[i] is the place that undoing step i must return to.
      forward.push_back(point(t));
      ASSERT_EQ(t.step().kind, StopReply::Kind::Stepped);
    }
    for (int i = 299; i >= 0; --i) {
      ASSERT_EQ(t.reverse_step().kind, StopReply::Kind::Stepped);
      const Point back = point(t);
      ASSERT_TRUE(back == forward[static_cast<std::size_t>(i)])
          << "step " << i << " after " << ahead << " cycles: back at " << describe(back)
          << ", forward was at " << describe(forward[static_cast<std::size_t>(i)]);
    }
  }
}

TEST(BoardTargetHistory, ReverseContinueStopsWhereForwardStopped) {
  struct Case {
    const char* what;
    const char* symbol;
    std::optional<WatchKind> watch;  // none: a breakpoint at the symbol
    std::uint32_t length;
  };
  const Case cases[] = {
      {"breakpoint", "TIM6_IRQHandler", std::nullopt, 0},
      {"write watchpoint", "OUT_Reg", WatchKind::Write, 4},
      {"read watchpoint", "LED_Ar", WatchKind::Read, 1},
      {"access watchpoint", "LED_Ar", WatchKind::Access, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::Session session(board_images());
    BoardTarget t(session);
    const Point start = point(t);
    const std::uint32_t at = address_of(session, k.symbol);
    if (k.watch)
      ASSERT_TRUE(t.insert_watchpoint(*k.watch, at, k.length));
    else
      ASSERT_TRUE(t.insert_breakpoint(at, false));
    std::vector<Point> hits;
    std::vector<StopReply::Kind> kinds;
    for (int i = 0; i < 4; ++i) {
      kinds.push_back(resume_to_stop(t).kind);
      hits.push_back(point(t));
    }
    // After four stops the core stands at hits[3], so the first reverse run must land on hits[2].
    // Three runs reach hits[0], and a fourth finds no earlier stop and ends at the start of the
    // history.
    for (int i = 2; i >= 0; --i) {
      const StopReply s = t.reverse_resume();
      EXPECT_EQ(s.kind, kinds[static_cast<std::size_t>(i)]);
      if (k.watch) EXPECT_EQ(s.address, at);
      EXPECT_TRUE(point(t) == hits[static_cast<std::size_t>(i)])
          << "hit " << i << ": back at " << describe(point(t)) << ", forward at "
          << describe(hits[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(t.reverse_resume().kind, StopReply::Kind::HistoryBegin);
    EXPECT_TRUE(point(t) == start);
    // Going back must leave the future replayable: the same four stops come again with the same
    // clock and registers.
    for (int i = 0; i < 4; ++i) {  // forward again: the same hits
      EXPECT_EQ(resume_to_stop(t).kind, kinds[static_cast<std::size_t>(i)]);
      EXPECT_TRUE(point(t) == hits[static_cast<std::size_t>(i)]) << "hit " << i << " again";
    }
  }
}

TEST(BoardTargetHistory, AtTheStartThereIsNothingToGoBackOver) {
  sim::Session session(board_images());
  BoardTarget t(session);
  const Point start = point(t);
  EXPECT_EQ(t.reverse_step().kind, StopReply::Kind::HistoryBegin);
  EXPECT_EQ(t.reverse_resume().kind, StopReply::Kind::HistoryBegin);
  EXPECT_TRUE(point(t) == start);
  // One step forward makes room for exactly one step back; the second reverse step meets the
  // beginning again.
  ASSERT_EQ(t.step().kind, StopReply::Kind::Stepped);
  EXPECT_EQ(t.reverse_step().kind, StopReply::Kind::Stepped);
  EXPECT_TRUE(point(t) == start);
  EXPECT_EQ(t.reverse_step().kind, StopReply::Kind::HistoryBegin);
}

TEST(BoardTargetHistory, InputsFromOutsideComeAgainAndAWriteInThePastStartsANewFuture) {
  sim::Session session(board_images());
  BoardTarget t(session);
  const std::uint32_t rx = address_of(session, "RxD_Byte");
  const auto rx_byte = [&] {
    std::uint8_t b = 0;
    EXPECT_TRUE(t.read_memory(rx, {&b, 1}));
    return b;
  };
  ASSERT_TRUE(t.insert_breakpoint(address_of(session, "TIM6_IRQHandler"), false));
  ASSERT_EQ(resume_to_stop(t).kind, StopReply::Kind::Breakpoint);  // hit 1
  t.uart_rx({{0x55, sim::RxMark::None}});                          // arrives before hit 2
  std::vector<std::uint8_t> seen;
  std::vector<Point> hits;
  for (int i = 0; i < 3; ++i) {
    resume_to_stop(t);
    seen.push_back(rx_byte());
    // hits[0] is hit 2 of the run, since hit 1 was passed before the byte was sent.
    hits.push_back(point(t));
  }
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0x55, 0x55, 0x55}));
  // Back before the byte came and forward again: it comes again, at the same point.
  for (int i = 0; i < 3; ++i) t.reverse_resume();
  // Three reverse runs lead from hit 4 to hit 1, before the byte arrived, so memory must show its
  // earlier value.
  EXPECT_EQ(rx_byte(), 0);
  for (int i = 0; i < 3; ++i) {
    resume_to_stop(t);
    EXPECT_EQ(rx_byte(), 0x55) << "hit " << i + 2;
    EXPECT_TRUE(point(t) == hits[static_cast<std::size_t>(i)]) << "hit " << i + 2;
  }
  // At hit 2, a write: the old future (hits 3 and 4 with 0x55) is gone.
  t.reverse_resume();
  // The second of two reverse runs from hit 4, which puts the core at hit 2, after the byte's
  // arrival.
  t.reverse_resume();
  const std::uint8_t other = 0x77;
  ASSERT_TRUE(t.write_memory(rx, {&other, 1}));
  std::ostringstream summary;
  summary << t.history_summary();
  // The history must now end at the moment of the write, the time of hit 2, and no longer reach
  // hit 4.
  EXPECT_NE(summary.str().find("to " + sim::format_seconds(hits[0].time)), std::string::npos)
      << summary.str();
  resume_to_stop(t);
  // The byte 0x55 arrived before hit 2, so it is not delivered again and the written value lasts.
  EXPECT_EQ(rx_byte(), 0x77);
  t.reverse_resume();
  EXPECT_EQ(rx_byte(), 0x77) << "the write at hit 2 holds there";
  EXPECT_TRUE(point(t).cycles == hits[0].cycles);
}

TEST(BoardTargetHistory, CheckpointsStayWithinTheirCapAndTheStartStays) {
  sim::Session session(board_images());
  BoardTarget t(session);
  // The cap is given in bytes, as eight times the size of one saved state, so it follows the size
  // of the machine's state.
  t.set_history_limit(8 * session.machine().save_state().size());
  ASSERT_TRUE(t.insert_breakpoint(address_of(session, "main"), false));
  for (int i = 0; i < 500; ++i) t.resume(48'000'000);  // 500 s
  const std::string summary = t.history_summary();
  EXPECT_NE(summary.find("history: from 0.000000 s"), std::string::npos) << summary;
  EXPECT_NE(summary.find("thinned"), std::string::npos) << summary;
  // Skips the 13 characters of "checkpoints: " and the count up to the next ", ", then reads the
  // number there; stoul stops at the first character that is not a digit. From "checkpoints: 6,
  // 512 KiB" it would take 512.
  const auto kib =
      std::stoul(summary.substr(summary.find("checkpoints: ") + 13)
                     .substr(summary.substr(summary.find("checkpoints: ") + 13).find(", ") + 2));
  // The extra 1024 bytes allow for a size rounded up to a whole KiB in the summary.
  EXPECT_LE(kib * 1024, 8 * session.machine().save_state().size() + 1024) << summary;
  // Only reachable if the earliest checkpoint survived the thinning: the one hit lies at boot,
  // some 500 s back.
  EXPECT_EQ(t.reverse_resume().kind, StopReply::Kind::Breakpoint);  // main, met once at boot
  EXPECT_EQ(t.read_register(Reg::Pc), address_of(session, "main"));
}

}  // namespace
