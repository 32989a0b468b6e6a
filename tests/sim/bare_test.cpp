// boardsim --bare end to end: JSON registers, stop reasons, stop signals, exit status, errors;
// and a stuck handler ending a run of either mode.
#include "app/bare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "machine.h"
#include "run_boardsim.h"

namespace {

using simtest::boardsim;
using simtest::has;
using simtest::Result;

TEST(Bare, BkptPrintsRegistersAndExitsZero) {
  const Result r = boardsim("--bare " + simtest::image_path("alu"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\"r0\": 65298, ")) << r.out;       // 0xFF12
  EXPECT_TRUE(has(r.out, "\"r3\": 2018915346, ")) << r.out;  // 0x78563412
  EXPECT_TRUE(has(r.out, "\"sp\": 536879104, ")) << r.out;   // 0x20002000
  EXPECT_TRUE(has(r.out, "\"cycles\": 18, \"instructions\": 17, \"stop\": \"bkpt\"")) << r.out;
  EXPECT_TRUE(has(r.out, "\"wait_states\": 0}")) << r.out;
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST(Bare, CycleLimitStopsAnEndlessLoop) {
  const Result r = boardsim("--bare " + simtest::image_path("spin") + " --max-cycles 1000");
  EXPECT_EQ(r.status, 0);  // the run went as long as asked, as --time on the board
  EXPECT_TRUE(has(r.out, "\"stop\": \"limit\"")) << r.out;
  // movs (1), then adds (1) + b (3) per turn: the run ends at the first boundary at or past
  // the limit, after the 250th turn's branch.
  EXPECT_TRUE(has(r.out, "\"cycles\": 1001,")) << r.out;
  EXPECT_TRUE(has(r.out, "\"r0\": 250,")) << r.out;
}

// An idle loop is fast-forwarded to the limit; --no-skip executes it, to the same registers and
// counts.
TEST(Bare, NoSkipEndsAnIdleLoopInTheSameState) {
  const std::string args = "--bare " + simtest::image_path("idle") + " --max-cycles 1000003";
  const Result fast = boardsim(args), slow = boardsim(args + " --no-skip");
  EXPECT_EQ(fast.status, 0);  // the limit reached: the run went as asked
  EXPECT_TRUE(has(fast.out, "\"stop\": \"limit\"")) << fast.out;
  EXPECT_FALSE(has(fast.out, "\"skipped_cycles\": 0,")) << fast.out;
  EXPECT_TRUE(has(slow.out, "\"skipped_cycles\": 0,")) << slow.out;
  const auto without_skipped = [](std::string s) {
    const std::size_t a = s.find("\"skipped_cycles\"");
    return a == std::string::npos ? s : s.erase(a, s.find(',', a) + 2 - a);
  };
  EXPECT_EQ(without_skipped(fast.out), without_skipped(slow.out));
}

// A cycle budget whose end lies at the top of the clock's range must still run: the core
// rounding the time left up to whole cycles once wrapped there and spun without executing.
TEST(Bare, BudgetsUpToTheClocksEndStillRunToBkpt) {
  const std::string alu = simtest::image_path("alu");
  const auto reaches_bkpt = [&](std::uint64_t budget) {
    ::alarm(30);  // a hang fails the case instead of the whole run
    std::ostringstream out;
    std::ostringstream err;
    const int status = sim::run_bare(alu, budget, out, err);
    std::exit(status == 0 && out.str().find("\"stop\": \"bkpt\"") != std::string::npos ? 0 : 1);
  };
  for (const std::uint64_t budget : {std::uint64_t{51'189'765'994'310}, ~std::uint64_t{0}})
    EXPECT_EXIT(reaches_bkpt(budget), ::testing::ExitedWithCode(0), "") << budget;
}

TEST(Bare, LockupIsReportedWithItsCause) {
  const Result r = boardsim("--bare " + simtest::image_path("lockup"));
  EXPECT_EQ(r.status, 3);  // stopped for good, as on the board
  EXPECT_TRUE(has(r.out, "\"stop\": \"lockup\"")) << r.out;
  EXPECT_TRUE(has(r.out, "undefined instruction 0xDE02")) << r.out;
}

// A HardFault handler sleeping in a loop (wfi; b .-2) ends the run in both modes: exit 3, with
// the stop in the JSON (bare), exit 3 with the summary line (board) long before --time.
TEST(Bare, StuckHandlerEndsTheRunInEitherMode) {
  const std::string image = simtest::image_path("stuck_2");
  const Result bare = boardsim("--bare " + image + " --max-cycles 100000000");
  EXPECT_EQ(bare.status, 3) << bare.err;
  EXPECT_TRUE(has(bare.out, "\"stop\": \"hardfault-loop\"")) << bare.out;
  EXPECT_TRUE(has(bare.out, "exception 3 has not returned in")) << bare.out;
  const Result board = boardsim("--time 5s --no-live " + image);
  EXPECT_EQ(board.status, 3) << board.err;
  EXPECT_TRUE(has(board.out, "stopped by      hardfault-loop")) << board.out;
  EXPECT_FALSE(has(board.out, "simulated time  5.")) << "ran on to --time: " << board.out;
}

// The result that cannot be written (standard output full) fails the run, in either mode.
TEST(Bare, AnUnwritableResultFailsTheRun) {
  const std::string image = simtest::image_path("idle");
  for (const std::string& args :
       {"--bare " + image + " --max-cycles 1000", "--time 1ms --no-live " + image}) {
    SCOPED_TRACE(args);
    const Result r = boardsim(args + " >/dev/full");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "cannot write")) << r.err;
  }
}

// A fault storm (the HardFault handler returns into the UDF) runs on, and its event log holds
// a few lines that account for every fault: the first, then repeats as one line with a count.
TEST(Bare, FaultStormRunsOnWithItsFaultsFoldedInTheEventLog) {
  const std::string log = ::testing::TempDir() + "storm_" + std::to_string(getpid()) + ".jsonl";
  const Result r =
      boardsim("--time 200ms --no-live --events " + log + " " + simtest::image_path("stuck_7"));
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::remove(log.c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(has(lines[0], R"("type":"access","name":"core","address":"0x)")) << lines[0];
  EXPECT_FALSE(has(lines[0], "count")) << lines[0];
  const std::size_t at = lines[1].find(R"("count":)");
  ASSERT_NE(at, std::string::npos) << lines[1];
  EXPECT_GT(std::stoull(lines[1].substr(at + 8)), 40'000u) << "about 228 000 a second";
  EXPECT_TRUE(has(lines[1], R"("last_ns":199)")) << lines[1];
}

TEST(Bare, FaultHandlerSpinningOnItselfStopsTheRun) {
  // Without the check the run would go on to the default limit of 10^8 cycles.
  const Result r = boardsim("--bare " + simtest::image_path("fault_loop"));
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(has(r.out, "\"stop\": \"hardfault-loop\"")) << r.out;
  EXPECT_TRUE(has(r.out, "\"faults\": 1,")) << r.out;
  EXPECT_FALSE(has(r.out, "\"cycles\": 100000")) << r.out;
}

// A background boardsim --bare with standard output in a file.
class BareProcess {
 public:
  explicit BareProcess(std::vector<std::string> args)
      : out_(::testing::TempDir() + "bare_out_" + std::to_string(::getpid()) + "_" +
             std::to_string(++count_) + ".json") {
    args.insert(args.begin(), {BOARDSIM_EXE, "--bare"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::execv(BOARDSIM_EXE, argv.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~BareProcess() {
    if (!reaped_) {  // a failed case leaves no endless run behind
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(out_.c_str());
  }
  // Waits until boardsim (not the child before its exec) catches `sig`, as SigCgt in /proc
  // shows, so that a signal sent now is handled, not fatal. False when it ended first or
  // never catches it.
  bool await_handler(int sig) const {
    for (int tries = 0; tries < 10'000; ++tries) {
      std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
      const std::string argv0{std::istreambuf_iterator<char>(cmdline), {}};
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string l; std::getline(status, l);)
        if (l.starts_with("SigCgt:") && argv0.starts_with(BOARDSIM_EXE) &&
            (std::stoull(l.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0)
          return true;
      if (::kill(pid_, 0) != 0) return false;
      ::usleep(1000);
    }
    return false;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status (-1 when killed by a signal) and standard output.
  std::pair<int, std::string> wait() {
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    reaped_ = true;
    std::ifstream in(out_);
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1,
            std::string(std::istreambuf_iterator<char>(in), {})};
  }

 private:
  static inline int count_ = 0;
  std::string out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// SIGINT, SIGTERM and SIGHUP end an endless run where the board run ends: the registers as
// far as it went, "interrupt" as the stop, exit 0.
TEST(Bare, StopSignalsEndTheRunWithItsRegisters) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    BareProcess p({simtest::image_path("spin"), "--max-cycles", "10000000000000"});
    ASSERT_TRUE(p.await_handler(sig));
    ::usleep(20'000);  // some turns of the loop
    p.signal(sig);
    const auto [status, out] = p.wait();
    ASSERT_EQ(status, 0) << "killed by the signal";
    EXPECT_TRUE(has(out, "\"stop\": \"interrupt\", ")) << out;
    EXPECT_FALSE(has(out, "\"r0\": 0,")) << "the loop never ran: " << out;
    EXPECT_EQ(out.front(), '{') << out;
    EXPECT_TRUE(out.ends_with("}\n")) << out;
  }
}

// A second signal ends the run at once, without the JSON; the first may have ended it already.
TEST(Bare, SecondSignalEndsTheRunAtOnce) {
  BareProcess p({simtest::image_path("spin"), "--max-cycles", "10000000000000"});
  ASSERT_TRUE(p.await_handler(SIGINT));
  p.signal(SIGINT);
  ::usleep(100);  // delivered apart, so the second is not merged into the first
  p.signal(SIGINT);
  const auto [status, out] = p.wait();
  ASSERT_NE(status, -1) << "killed by the signal";
  if (status == 130)
    EXPECT_TRUE(out.empty()) << out;
  else
    EXPECT_TRUE(status == 0 && has(out, "\"stop\": \"interrupt\"")) << status << " " << out;
}

TEST(Bare, BadInputIsAClearErrorNotACrash) {
  const std::string text = ::testing::TempDir() + "not_an_elf_" + std::to_string(getpid()) + ".txt";
  std::ofstream(text) << "hello\n";
  struct Case {
    std::string args, message;
    int status;  // 1 for a bad image, 2 for a bad command line: as on the board
  };
  const Case cases[] = {
      {"--bare /nonexistent/image.elf", "/nonexistent/image.elf: cannot open file", 1},
      {"--bare " + text, text + ": not an ELF file", 1},
      {"--bare " + simtest::image_path("alu") + " --max-cycles lots", "--max-cycles", 2},
      {"--bare " + simtest::image_path("alu") + " --max-cycles 51189765994310",
       "from 0 to 10000000000000", 2},
      {"--bare /dev/zero", "/dev/zero: file is larger than any image", 1},
      {"--bare /", "/: is a directory", 1},
      {"--frobnicate", "frobnicate", 2},
  };
  for (const Case& c : cases) {
    const Result r = boardsim(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_TRUE(r.out.empty()) << c.args;
    EXPECT_TRUE(has(r.err, c.message)) << c.args << ": " << r.err;
  }
}

}  // namespace
