// gdb-multiarch in batch mode against the fake machine's server: what a user does in a session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"

namespace {

using sim::gdb::testing::Child;

// Starts the fake server on a free port (it binds port 0 and prints the one it got).
struct Server : Child {
  // Stays empty when the server's first line names no address; the tests assert on this before
  // they start gdb.
  std::string port;
  explicit Server(const std::string& run_length = "")
      : Child(run_length.empty() ? std::vector<std::string>{GDB_FAKE_SERVER, "0"}
                                 : std::vector<std::string>{GDB_FAKE_SERVER, "0", run_length}) {
    const std::string first = line();
    const auto colon = first.find("127.0.0.1:");
    if (colon != std::string::npos) {
      port = first.substr(colon + 10);
      port = port.substr(0, port.find(';'));
    }
  }
};

// Runs one gdb process over the commands in order and returns its output. Connecting comes first,
// so the commands find an attached target, and -nx keeps the user's init files from changing the
// result.
std::string run_gdb(const std::string& port, const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {GDB_MULTIARCH,
                                   "-nx",
                                   "-batch",
                                   "-ex",
                                   "set pagination off",
                                   "-ex",
                                   "target remote 127.0.0.1:" + port};
  for (const auto& c : commands) {
    argv.push_back("-ex");
    argv.push_back(c);
  }
  // gdb loads the program before it runs the -ex commands, so names such as loop resolve in them.
  argv.push_back(GDB_PROGRAM);
  Child gdb(argv);
  std::string out = gdb.rest();
  gdb.wait();
  return out;
}

// Finds the part anywhere in the text, so the order of the expected parts is not checked. A miss
// prints the whole text and lets the test go on.
void expect_has(const std::string& text, const std::string& part) {
  EXPECT_NE(text.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << text;
}

// Walks through one long session and then checks its combined output. The numbers are gdb's own
// counters: $1 to $3 count the print commands, and breakpoints share a sequence with watchpoints,
// which makes the watch number 2. Adding a print or break command shifts the later ones.
TEST(GdbSession, LoadBreakWatchStepAndKill) {
  Server server;
  ASSERT_FALSE(server.port.empty());
  const std::string out = run_gdb(server.port, {
                                                   "info registers",
                                                   "load",
                                                   "print/x $pc",
                                                   "monitor reset",
                                                   "flushregs",
                                                   "info registers sp pc",
                                                   "break loop",
                                                   "continue",
                                                   "stepi",
                                                   "print/x $pc",
                                                   "delete",
                                                   "watch *(int*)0x20000010",
                                                   "continue",
                                                   "print/x $pc",
                                                   "delete",
                                                   "x/2xw 0x20000010",
                                                   "set {int}0x20000100 = 0x12345678",
                                                   "x/xw 0x20000100",
                                                   "info registers msp primask control",
                                                   "monitor help",
                                                   "monitor time",
                                                   "kill",
                                               });
  expect_has(out, "xpsr           0x1000000");
  expect_has(out, "Start address 0x08000008, load size 24");
  expect_has(out, "$1 = 0x8000008");
  // A monitor command changes registers without gdb knowing, so flushregs has to drop gdb's cached
  // copies before sp and pc are shown again.
  expect_has(out, "sp             0x20002000");
  expect_has(out, "pc             0x8000008");
  expect_has(out, "Breakpoint 1, loop () at");
  expect_has(out, "$2 = 0x8000010");
  expect_has(out, "Hardware watchpoint 2: *(int*)0x20000010");
  // The fake machine stops before the store runs. gdb then steps over it and compares the memory,
  // which is how it can show both values.
  expect_has(out, "Old value = 0");
  expect_has(out, "New value = 1");
  expect_has(out, "$3 = 0x8000012");  // just after the store
  expect_has(out, "0x20000010:\t0x00000001\t0x00000000");
  expect_has(out, "0x20000100:\t0x12345678");
  expect_has(out, "msp            0x20002000");
  expect_has(out, "control        0x0");
  expect_has(out, "uart-rx BYTES");
  expect_has(out, "simulated time");
  expect_has(out, "[Inferior 1 (Remote target) killed]");
  const std::string log = server.rest();
  // The same 24 bytes that gdb reports as its load size; both numbers change together with the
  // test program.
  expect_has(log, "gdb: flash programmed, 24 bytes");
  expect_has(log, "end: killed");
  EXPECT_EQ(server.wait(), 0);
}

// The run limit is what lets the server finish after the detach. stepi and the free run add to the
// same instruction count, so the final note says 5000 in total.
TEST(GdbSession, DetachLetsTheRunGoOn) {
  Server server("5000");
  ASSERT_FALSE(server.port.empty());
  const std::string out = run_gdb(server.port, {"load", "stepi", "detach"});
  expect_has(out, "[Inferior 1 (Remote target) detached]");
  const std::string log = server.rest();
  expect_has(log, "detached; the run went on: the run ended after 5000 instructions");
  EXPECT_EQ(server.wait(), 0);
}

TEST(GdbSession, RunToTheEndAndASecondDebugger) {
  // The limit has to leave room to reach the breakpoint first; once it is deleted, the second
  // continue uses up the rest of the 300 instructions.
  Server server("300");
  ASSERT_FALSE(server.port.empty());
  // While the first gdb sits at a breakpoint in its session, a second one is turned away.
  const std::string out = run_gdb(server.port, {"load", "break loop", "continue",
                                                "shell " GDB_MULTIARCH " -nx -batch -ex "
                                                "'target remote 127.0.0.1:" +
                                                    server.port + "'",
                                                "delete", "continue"});
  // The second gdb runs from the first one's shell command, so its refusal appears in the first
  // one's output.
  expect_has(out, "another debugger is attached");
  expect_has(out, "the run ended after 300 instructions");
  expect_has(out, "[Inferior 1 (Remote target) exited normally]");
  expect_has(server.rest(), "end: exited");
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
