// gdb-multiarch in batch mode against boardsim --gdb running the real starter and firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "client.h"
#include "files.h"

namespace {

using sim::gdb::testing::Child;

const std::string kStarter = FIRMWARE_BUILD_DIR "/starter.elf";
const std::string kFirmware = FIRMWARE_BUILD_DIR "/firmware.elf";

std::string temp(const std::string& name) {
  return ::testing::TempDir() + "gdb_board_" + std::to_string(getpid()) + "_" + name;
}

using testsupport::slurp;

void expect_has(const std::string& text, const std::string& part) {
  EXPECT_NE(text.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << text;
}

// boardsim --gdb on a free port, the board's images after `args`; the port from its first line.
struct Boardsim : Child {
  std::string port;
  std::string head;  // the lines read up to the listening one
  explicit Boardsim(std::vector<std::string> args)
      : Child([&] {
          std::vector<std::string> argv = {"/usr/bin/timeout", "100", BOARDSIM_EXE, "--gdb", "0"};
          argv.insert(argv.end(), args.begin(), args.end());
          argv.push_back(kStarter);
          argv.push_back(kFirmware);
          return argv;
        }()) {
    // The listening line, after "running until interrupted" for a run without --time.
    for (int i = 0; i < 3 && port.empty(); ++i) {
      const std::string first = line();
      head += first;
      const auto at = first.find("127.0.0.1:");
      if (at != std::string::npos) port = first.substr(at + 10, first.find(';') - at - 10);
    }
  }
};

std::string run_gdb(const std::string& port, const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {"/usr/bin/timeout",
                                   "90",
                                   GDB_MULTIARCH,
                                   "-nx",
                                   "-batch",
                                   "-ex",
                                   "set pagination off",
                                   "-ex",
                                   "set confirm off",
                                   "-ex",
                                   "target remote 127.0.0.1:" + port};
  for (const auto& c : commands) {
    argv.push_back("-ex");
    argv.push_back(c);
  }
  argv.push_back(kFirmware);
  Child gdb(argv);
  std::string out = gdb.rest();
  gdb.wait();
  return out;
}

// The simulated seconds of every `monitor time` line.
std::vector<double> times(const std::string& out) {
  std::vector<double> t;
  const std::regex re("simulated time ([0-9.]+) s");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it)
    t.push_back(std::stod((*it)[1]));
  return t;
}

TEST(BoardGdb, BreakInTheScanTimerHandlerEveryFourMilliseconds) {
  Boardsim sim({"--time", "50ms"});
  ASSERT_FALSE(sim.port.empty());
  const std::string out = run_gdb(
      sim.port, {"break TIM6_IRQHandler", "continue", "monitor time", "continue", "monitor time",
                 "continue", "monitor time", "info registers xpsr msp primask", "kill"});
  // Source level: the firmware carries its line table.
  expect_has(out, "Breakpoint 1, TIM6_IRQHandler () at ");
  expect_has(out, "stm32f0xx_it.cpp:");
  const std::vector<double> t = times(out);
  ASSERT_EQ(t.size(), 3u) << out;
  EXPECT_NEAR(t[2] - t[1], 0.004, 1e-6) << out;
  EXPECT_NEAR(t[1] - t[0], 0.004, 2e-5) << out;
  expect_has(out, "xpsr           0x21000021");  // handler mode, exception 33 = IRQ 17
  expect_has(out, "msp            0x2000");
  expect_has(out, "primask        0x0");
  expect_has(out, "[Inferior 1 (Remote target) killed]");
  const std::string log = sim.rest();
  expect_has(log, "gdb: killed by the debugger");
  expect_has(log, "stopped by      debugger (kill)");
  EXPECT_EQ(sim.wait(), 0);
}

TEST(BoardGdb, WatchpointOnOutRegThenStepiIntoAPendingHandler) {
  Boardsim sim({"--time", "50ms"});
  ASSERT_FALSE(sim.port.empty());
  const std::string out =
      run_gdb(sim.port, {"watch *(unsigned int *)&OUT_Reg", "continue", "delete",
                         // TIM6's interrupt pended by hand (ISPR bit 17): the next step enters it.
                         "set *(unsigned int *)0xE000E200 = 0x20000", "stepi", "print $xpsr & 0x3f",
                         "x/i $pc", "kill"});
  expect_has(out, "Hardware watchpoint 1: *(unsigned int *)&OUT_Reg");
  expect_has(out, "Old value = 0\nNew value = 1");
  expect_has(out, "OUT_Refrsh () at ");  // the main loop's gate step
  expect_has(out, "main.cpp:");
  expect_has(out, "$1 = 33");               // exception 33: IRQ 17
  expect_has(out, "<TIM6_IRQHandler()>:");  // its first instruction
  EXPECT_EQ(sim.wait(), 0);
}

TEST(BoardGdb, SetVarOnAnLedByteShowsOnTheBoard) {
  // LED_Ar lights at 16 ms; cleared from gdb after main sets it, it never does.
  const std::string events = temp("led.jsonl");
  Boardsim sim({"--time", "40ms", "--events", events});
  ASSERT_FALSE(sim.port.empty());
  const std::string out =
      run_gdb(sim.port, {"watch *(unsigned char *)&LED_Ar", "continue", "delete",
                         "set var *(unsigned char *)&LED_Ar = 0", "monitor peek LED_Ar", "detach"});
  expect_has(out, "New value = 1");
  expect_has(out, "0x20000114: 0x");
  sim.rest();
  EXPECT_EQ(sim.wait(), 0);
  const std::string log = slurp(events);
  EXPECT_EQ(log.find("\"name\":\"LED_Ar\",\"lit\":1"), std::string::npos) << log;
  expect_has(log, "\"name\":\"LED_RTxD\",\"lit\":1");  // the board ran on
  std::remove(events.c_str());
}

TEST(BoardGdb, DebuggedRunTracesAsAnUndebuggedOne) {
  // Forward, then back and forth over the traced time, and a debugger that leaves while the
  // core stands in the past: the run goes on from where it had come to, writing nothing twice.
  const std::string plain = temp("plain.vcd"), debugged = temp("debugged.vcd");
  const std::string plain_log = temp("plain.jsonl"), debugged_log = temp("debugged.jsonl");
  Child run(
      {BOARDSIM_EXE, "--time", "30ms", "--vcd", plain, "--events", plain_log, kStarter, kFirmware});
  run.rest();
  ASSERT_EQ(run.wait(), 0);

  Boardsim sim({"--time", "30ms", "--vcd", debugged, "--events", debugged_log});
  ASSERT_FALSE(sim.port.empty());
  const std::string out =
      run_gdb(sim.port, {"break TIM6_IRQHandler", "continue", "continue", "stepi", "delete",
                         "rwatch *(unsigned char *)&LED_Ar", "continue", "reverse-continue",
                         "reverse-stepi", "delete", "break TIM6_IRQHandler", "reverse-continue",
                         "continue", "continue", "reverse-continue", "reverse-continue", "detach"});
  expect_has(out, "Value = 1");  // the scan reads the LED byte
  expect_has(out, "[Inferior 1 (Remote target) detached]");
  const std::string log = sim.rest();
  expect_has(log, "gdb: the debugger detached");
  expect_has(log, "simulated time  0.030000 s");  // the run went on to its end
  EXPECT_EQ(sim.wait(), 0);
  for (const auto& [a, b] : {std::pair{plain, debugged}, std::pair{plain_log, debugged_log}}) {
    const std::string want = slurp(a), got = slurp(b);
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(want == got) << "the debugged run's " << b << " differs";
    std::remove(a.c_str());
    std::remove(b.c_str());
  }
}

// `monitor time` lines, whole.
std::vector<std::string> clocks(const std::string& out) {
  std::vector<std::string> c;
  const std::regex re("simulated time [0-9.]+ s, [0-9]+ cycles, [0-9]+ instructions");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it)
    c.push_back(it->str());
  return c;
}

TEST(BoardGdb, GoingBackStopsWhereGoingForwardStopped) {
  Boardsim sim({"--time", "1s"});
  ASSERT_FALSE(sim.port.empty());
  const std::string out = run_gdb(sim.port, {"break TIM6_IRQHandler",
                                             "continue",
                                             "monitor time",
                                             "continue",
                                             "monitor time",
                                             "continue",
                                             "monitor time",
                                             "continue",
                                             "monitor time",
                                             "info registers",
                                             "stepi 5",
                                             "reverse-stepi 5",
                                             "monitor time",
                                             "info registers",
                                             "reverse-continue",
                                             "monitor time",
                                             "delete",
                                             "watch *(unsigned int *)&OUT_Reg",
                                             "reverse-continue",
                                             "monitor time",
                                             "delete",
                                             "break main",
                                             "reverse-continue",
                                             "print $pc == (unsigned int)&main",
                                             "monitor time",
                                             "reverse-continue",
                                             "delete",
                                             "break TIM6_IRQHandler",
                                             "continue",
                                             "monitor time",
                                             "continue",
                                             "monitor time",
                                             "monitor history",
                                             "kill"});
  const std::vector<std::string> c = clocks(out);
  ASSERT_EQ(c.size(), 10u) << out;
  EXPECT_EQ(c[4], c[3]) << "five instructions back: the fourth hit";
  EXPECT_EQ(c[5], c[2]) << "reverse-continue: the third hit";
  EXPECT_LT(times(c[7])[0], times(c[6])[0]) << "main before the last write of OUT_Reg";
  EXPECT_EQ(c[8], c[0]) << "forward again: the first hit";
  EXPECT_EQ(c[9], c[1]) << "and the second";
  // The registers at the fourth hit, and five instructions forward and back.
  const auto regs = [&](std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i <= n; ++i) at = out.find("\nr0 ", at + 1);
    return out.substr(at, out.find("control", at) - at);
  };
  EXPECT_EQ(regs(0), regs(1));
  expect_has(out, "Hardware watchpoint 2: *(unsigned int *)&OUT_Reg");
  expect_has(out, "Old value = ");
  expect_has(out, "$1 = true");  // back at main
  expect_has(out, "No more reverse-execution history.");
  expect_has(out, "history: from 0.000000 s");
  EXPECT_EQ(sim.wait(), 0);
}

TEST(BoardGdb, LoadProgramsFlashAndTheBoardRunsIt) {
  Boardsim sim({"--time", "20ms"});
  ASSERT_FALSE(sim.port.empty());
  const std::string out = run_gdb(
      sim.port, {"load", "monitor reset", "maintenance flush register-cache",
                 "break TIM6_IRQHandler", "continue", "monitor time", "delete", "continue"});
  expect_has(out, "Loading section .isr_vector");  // whatever gdb names: the firmware's sections
  expect_has(out, "Start address 0x");
  expect_has(out, "Breakpoint 1, TIM6_IRQHandler () at ");
  expect_has(out, "[Inferior 1 (Remote target) exited normally]");
  const std::string log = sim.rest();
  expect_has(log, "gdb: flash programmed, ");
  expect_has(log, "simulated time  0.020000 s");
  EXPECT_EQ(sim.wait(), 0);
}

TEST(BoardGdb, BrokenAndSecondClientsAreTurnedAwayAndTheDebuggerServed) {
  Boardsim sim({"--time", "10ms"});
  ASSERT_FALSE(sim.port.empty());
  {
    // A truncated packet, then the connection dropped: the core stays halted for the next.
    sim::gdb::testing::Client c(static_cast<std::uint16_t>(std::stoi(sim.port)));
    ASSERT_TRUE(c.connected());
    c.send_raw("$qSupported#00");  // bad checksum
    c.send_raw("$m8000000,4");     // no end
  }
  // While this one is attached, a second debugger is turned away with a reason.
  const std::string out =
      run_gdb(sim.port,
              {"monitor time",
               "shell " GDB_MULTIARCH " -nx -batch -ex 'target remote 127.0.0.1:" + sim.port + "'",
               "monitor uart-rx 41", "continue"});
  expect_has(out, "simulated time 0.000000 s, 0 cycles");
  expect_has(out, "another debugger is attached");
  expect_has(out, "exited normally");
  const std::string log = sim.rest();
  expect_has(log, "gdb: dropped a packet with a bad checksum or framing");
  expect_has(log, "gdb: connection closed inside a packet");
  expect_has(log, "gdb: refused a second debugger");
  expect_has(log, "bytes in        1\n");  // the byte from uart-rx reached the board
  EXPECT_EQ(sim.wait(), 0);
}

TEST(BoardGdb, CtrlCFromTheDebuggerHaltsTheRunningBoard) {
  Boardsim sim({"--time", "600s"});
  ASSERT_FALSE(sim.port.empty());
  sim::gdb::testing::Client c(static_cast<std::uint16_t>(std::stoi(sim.port)));
  ASSERT_TRUE(c.connected());
  c.send("c");
  ::usleep(50'000);
  c.send_raw("\x03");
  EXPECT_EQ(c.reply().substr(0, 3), "T02");  // SIGINT: halted where it was
  c.command("qRcmd,74696d65");               // monitor time
  expect_has(c.console, "simulated time");
  EXPECT_EQ(c.console.find("simulated time 0.000000 s"), std::string::npos) << "it ran";
  c.send("k");
  EXPECT_TRUE(c.wait_closed());
  expect_has(sim.rest(), "stopped by      debugger (kill)");
  EXPECT_EQ(sim.wait(), 0);
}

TEST(BoardGdb, CtrlCWhileWaitingForADebuggerEndsTheRunCleanly) {
  const std::string vcd = temp("wait.vcd");
  // Without timeout in between, which would pass the signal on twice (to boardsim and its group).
  Child sim({BOARDSIM_EXE, "--gdb", "0", "--time", "1s", "--vcd", vcd, kStarter, kFirmware});
  expect_has(sim.line(), "waiting for a debugger");
  kill(sim.pid, SIGINT);
  const std::string log = sim.rest();
  expect_has(log, "gdb: stopped while waiting for a debugger");
  expect_has(log, "stopped by      interrupt");
  EXPECT_EQ(sim.wait(), 0);
  expect_has(slurp(vcd), "$enddefinitions");
  std::remove(vcd.c_str());
}

TEST(BoardGdb, BareChipUnderTheDebuggerEndsAsWithout) {
  const std::string image = SIM_TEST_IMAGES "/alu.elf";
  Child plain({BOARDSIM_EXE, "--bare", image});
  const std::string expected = plain.rest();
  ASSERT_EQ(plain.wait(), 0);

  Child sim({"/usr/bin/timeout", "100", BOARDSIM_EXE, "--bare", image, "--gdb", "0"});
  const std::string first = sim.line();
  const auto at = first.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string port = first.substr(at + 10, first.find(';') - at - 10);
  const std::string out =
      run_gdb(port, {"stepi", "monitor time", "continue", "monitor uart-rx 41", "detach"});
  expect_has(out, "simulated time 0.000000 s, 1 cycles, 1 instructions");
  expect_has(out, "Program received signal SIGTRAP");  // the program's BKPT
  expect_has(out, "has no serial peer");
  const std::string rest = sim.rest();
  EXPECT_NE(rest.find(expected), std::string::npos) << rest << "\nexpected:\n" << expected;
  EXPECT_EQ(sim.wait(), 0);
}

// After a detach boardsim listens on, as long as the run lasts: the next debugger halts the
// run where it has got to.
TEST(BoardGdb, TheNextDebuggerAttachesAfterADetach) {
  Boardsim sim({"--time", "3000s"});
  ASSERT_FALSE(sim.port.empty());
  expect_has(run_gdb(sim.port, {"detach"}), "[Inferior 1 (Remote target) detached]");
  ::usleep(100'000);
  const std::string out = run_gdb(sim.port, {"monitor time", "print OUT_Reg", "kill"});
  const std::vector<double> t = times(out);
  ASSERT_EQ(t.size(), 1u) << out;
  EXPECT_GT(t[0], 0) << "the run went on after the detach";
  expect_has(out, "$1 = ");  // the firmware's variable by its type
  expect_has(out, "[Inferior 1 (Remote target) killed]");
  const std::string log = sim.rest();
  expect_has(log, "gdb: the debugger detached");
  expect_has(log, "; the run halts");
  expect_has(log, "stopped by      debugger (kill)");
  EXPECT_EQ(sim.wait(), 0);
}

// Without --time the run is paced to real time, under the debugger too: a short continue
// leaves the board about that far on, not minutes of simulated time.
TEST(BoardGdb, ADebuggedRunKeepsRealTimePace) {
  Boardsim sim({});
  ASSERT_FALSE(sim.port.empty());
  sim::gdb::testing::Client c(static_cast<std::uint16_t>(std::stoi(sim.port)));
  ASSERT_TRUE(c.connected());
  c.send("c");
  ::usleep(300'000);
  c.send_raw("\x03");
  EXPECT_EQ(c.reply().substr(0, 3), "T02");
  c.command("qRcmd,74696d65");  // monitor time
  const std::vector<double> t = times(c.console);
  ASSERT_EQ(t.size(), 1u) << c.console;
  EXPECT_LT(t[0], 3.0) << c.console;
  c.send("k");
  EXPECT_TRUE(c.wait_closed());
  // The run's own line comes first, before the debugger's.
  EXPECT_LT(sim.head.find("running until interrupted"), sim.head.find("gdb: listening"))
      << sim.head;
  sim.rest();
  EXPECT_EQ(sim.wait(), 0);
}

// The peak resident memory of boardsim, the child of `timeout` with pid `parent`, in KiB.
long peak_kib(pid_t parent) {
  std::string kids =
      slurp("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  const std::string status = slurp("/proc/" + std::to_string(std::stol(kids)) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A flood of acks while the board runs holds no memory, and the Ctrl-C behind it is answered.
TEST(BoardGdb, AFloodWhileRunningStaysBoundedAndCtrlCIsAnswered) {
  Boardsim sim({"--time", "3000s"});
  ASSERT_FALSE(sim.port.empty());
  sim::gdb::testing::Client c(static_cast<std::uint16_t>(std::stoi(sim.port)));
  ASSERT_TRUE(c.connected());
  c.send("c");
  const std::string acks(1 << 20, '+');
  for (int i = 0; i < 24; ++i) c.send_raw(acks);
  c.send_raw("\x03\x03\x03");
  EXPECT_EQ(c.reply().substr(0, 3), "T02");
  const long kib = peak_kib(sim.pid);
  EXPECT_GT(kib, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's quarantine keeps freed buffers resident: the bound holds in plain builds.
  EXPECT_LT(kib, 128 * 1024) << "24 MiB of acks were kept";
#endif
  c.command("qRcmd,74696d65");
  expect_has(c.console, "simulated time");
  c.send("k");
  EXPECT_TRUE(c.wait_closed());
  sim.rest();
  EXPECT_EQ(sim.wait(), 0);
}

// A trace file that cannot be written ends the run; the debugger hears why first.
TEST(BoardGdb, AFullTraceDiskIsToldToTheDebugger) {
  Boardsim sim({"--time", "400s", "--vcd", "/dev/full"});
  ASSERT_FALSE(sim.port.empty());
  const std::string out = run_gdb(sim.port, {"continue"});
  expect_has(out, "boardsim: ");
  expect_has(out, "; the run ends");
  expect_has(out, "exited with code 01");
  const std::string log = sim.rest();
  expect_has(log, "No space left on device");
  EXPECT_EQ(sim.wait(), 1);
}

}  // namespace
