// boardsim --bare end to end: JSON registers, stop reasons, exit status, errors.
#include "app/bare.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "machine.h"

namespace {

struct Result {
  int status;
  std::string out, err;
};

Result boardsim(const std::string& args) {
  // One file per process and call: ctest runs the cases of this file in parallel.
  static int calls = 0;
  const std::string errfile = ::testing::TempDir() + "bare_stderr_" + std::to_string(getpid()) +
                              "_" + std::to_string(++calls) + ".txt";
  const std::string cmd = std::string(BOARDSIM_EXE) + " " + args + " 2>" + errfile;
  Result r{};
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream e(errfile);
  r.err.assign(std::istreambuf_iterator<char>(e), {});
  std::remove(errfile.c_str());
  return r;
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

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
  EXPECT_EQ(r.status, 1);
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
  EXPECT_EQ(fast.status, 1);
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
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "\"stop\": \"lockup\"")) << r.out;
  EXPECT_TRUE(has(r.out, "undefined instruction 0xDE02")) << r.out;
}

TEST(Bare, BadInputIsAClearErrorNotACrash) {
  const std::string text = ::testing::TempDir() + "not_an_elf_" + std::to_string(getpid()) + ".txt";
  std::ofstream(text) << "hello\n";
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"--bare /nonexistent/image.elf", "/nonexistent/image.elf: cannot open file"},
      {"--bare " + text, text + ": not an ELF file"},
      {"--bare " + simtest::image_path("alu") + " --max-cycles lots", "--max-cycles"},
      {"--bare " + simtest::image_path("alu") + " --max-cycles 51189765994310",
       "from 0 to 10000000000000"},
      {"--bare /dev/zero", "/dev/zero: file is larger than any image"},
      {"--bare /", "/: is a directory"},
      {"--frobnicate", "frobnicate"},
  };
  for (const Case& c : cases) {
    const Result r = boardsim(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_TRUE(r.out.empty()) << c.args;
    EXPECT_TRUE(has(r.err, c.message)) << c.args << ": " << r.err;
  }
}

}  // namespace
