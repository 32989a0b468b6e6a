// The idle fast-forward end to end: boardsim with and without --no-skip leaves byte-identical
// waveforms, event logs, peeks and counts, on plain runs, received bytes, held inputs and
// clock faults.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

namespace {

namespace fs = std::filesystem;

// Runs the boardsim executable twice per scenario, once fast-forwarding and once with --no-skip,
// and compares what the two processes leave behind. SetUp makes a private directory, run() builds
// a shell command, waits for it and loads its three output files into an Outcome, and the test
// body compares the two Outcomes. The scenario adds only extra arguments, so both runs differ in
// nothing but the skip option and their file names.
const std::string kStarter = std::string(FIRMWARE_BUILD_DIR) + "/starter.elf";
const std::string kFirmware = std::string(FIRMWARE_BUILD_DIR) + "/firmware.elf";

using testsupport::slurp;

// The name ends up both in the temporary directory and in the generated test name, so it must be
// unique and hold only letters, digits and underscores.
struct Scenario {
  const char* name;
  std::vector<std::string> args;  // besides --time, the traces and the peeks
};

struct Outcome {
  std::string summary;  // the summary without wall time, speed and skipped cycles
  std::string vcd, events;
  // Kept apart from the summary because the two runs must differ here; stays 0 if no such line is
  // printed.
  std::uint64_t skipped = 0;
};

class Skip : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (!fs::exists(kStarter) || !fs::exists(kFirmware))
      GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
    dir_ = fs::temp_directory_path() /
           ("boardsim_skip_" + std::to_string(::getpid()) + "_" + GetParam().name);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped before assigning it, and TearDown runs even then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Outcome run(bool skip) {
    const std::string tag = skip ? "skip" : "noskip";
    const fs::path vcd = dir_ / (tag + ".vcd"), events = dir_ / (tag + ".jsonl"),
                   out = dir_ / (tag + ".out");
    std::string cmd = std::string(BOARDSIM_EXE) + " --no-live --time 300ms --peek OUT_Reg" +
                      " --peek 0x20000000:64 --peek 0x48000014 --vcd " + vcd.string() +
                      " --events " + events.string() + (skip ? "" : " --no-skip");
    // Joined unquoted, so the shell splits on spaces: an option and its value are separate
    // elements.
    for (const std::string& a : GetParam().args) cmd += " " + a;
    cmd += " " + kStarter + " " + kFirmware + " >" + out.string() + " 2>&1";
    // system() returns a wait status rather than the exit code, hence the macros below.
    const int ws = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << cmd << "\n" << slurp(out);
    Outcome r;
    std::istringstream lines(slurp(out));
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("skipped cycles"))
        r.skipped = std::stoull(l.substr(l.find_first_of("0123456789")));
      else if (!l.starts_with("wall time") && !l.starts_with("speed"))
        r.summary += l + "\n";
    }
    r.vcd = slurp(vcd);
    r.events = slurp(events);
    return r;
  }

 private:
  fs::path dir_;
};

TEST_P(Skip, SameTracesPeeksAndCountsAsExecutingEveryInstruction) {
  const Outcome fast = run(true), slow = run(false);
  EXPECT_EQ(slow.skipped, 0u);
  // Without this the comparison would pass trivially if skipping never took place.
  EXPECT_GT(fast.skipped, 0u) << "nothing was fast-forwarded";
  EXPECT_NE(fast.summary.find("cycles          "), std::string::npos) << fast.summary;
  EXPECT_NE(fast.summary.find("peek 0x20000000:64"), std::string::npos) << fast.summary;
  EXPECT_EQ(fast.summary, slow.summary);
  EXPECT_FALSE(fast.vcd.empty());
  // Compared as a bool so that a mismatch does not print two whole waveforms.
  EXPECT_TRUE(fast.vcd == slow.vcd) << "waveforms differ";
  EXPECT_TRUE(fast.events == slow.events) << "event logs differ";
}

INSTANTIATE_TEST_SUITE_P(
    Boardsim, Skip,
    ::testing::Values(
        Scenario{"plain", {}}, Scenario{"seeded_sram", {"--seed", "7"}},
        // Bytes in while the firmware idles, with every mark, and one overlapping burst.
        Scenario{"received_bytes", {"--uart-rx", "40ms:41,42f,43n,00b", "--uart-rx", "41ms:55"}},
        Scenario{"held_inputs", {"--pin", "PC14=low@50ms-150ms", "--pin", "LED_1__3_=low@120ms"}},
        Scenario{"pll_no_lock", {"--fault", "pll-no-lock"}},
        Scenario{"pll_running", {"--fault", "pll-running"}},
        Scenario{"pll_running_x12", {"--fault", "pll-running:12"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
