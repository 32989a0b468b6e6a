// boardsim's profile outputs on the firmware: the same with and without the idle fast-forward,
// translated and interpreted, and from run to run; totals that are the run's, the tools that
// read them, the errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::slurp;

// Runs the boardsim program on two firmware images through the shell and checks its exit status,
// its printed text and the profile files it writes. The fixture gives each test a directory of its
// own, boardsim() makes one run there, and profiled() builds on it to produce four outputs and
// return their contents. The tests compare those contents between runs, feed them to outside
// tools, or check how errors are reported. The images must have been built beforehand; without
// them the tests are skipped.
const std::string kStarter = std::string(FIRMWARE_BUILD_DIR) + "/starter.elf";
const std::string kFirmware = std::string(FIRMWARE_BUILD_DIR) + "/firmware.elf";

struct Outcome {
  // Stays -1 unless the command exited by itself, so a crash cannot pass for an exit code.
  int status = -1;
  std::string out;
};

class ProfileOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kStarter) || !fs::exists(kFirmware))
      GTEST_SKIP() << "no images in " << FIRMWARE_BUILD_DIR;
    dir_ = fs::temp_directory_path() /
           ("boardsim_profile_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  Outcome boardsim(const std::string& args,
                   const std::string& images = kStarter + " " + kFirmware) {
    const fs::path out = dir_ / "out.txt";
    const std::string cmd = std::string(BOARDSIM_EXE) + " --no-live " + args + " " + images + " >" +
                            out.string() + " 2>&1";
    const int ws = std::system(cmd.c_str());
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, slurp(out.string())};
  }
  // The four outputs of a profiled run, under `tag`.
  std::vector<std::string> profiled(const std::string& tag, const std::string& extra,
                                    const std::string& time = "1s") {
    const std::string p = (dir_ / tag).string();
    const Outcome r =
        boardsim("--time " + time + " --profile " + p + ".cg --profile-json " + p +
                 ".json --timeline " + p + ".trace --coverage " + p + ".info " + extra);
    EXPECT_EQ(r.status, 0) << r.out;
    summary_ = r.out;
    return {slurp(p + ".cg"), slurp(p + ".json"), slurp(p + ".trace"), slurp(p + ".info")};
  }
  fs::path dir_;
  std::string summary_;
};

TEST_F(ProfileOutputs, SameWithoutTheFastForwardAndFromRunToRun) {
  const auto first = profiled("a", "");
  // Copied now, because the two runs below overwrite summary_.
  const std::string summary = summary_;
  const auto again = profiled("b", "");
  const auto executed = profiled("c", "--no-skip");
  const char* names[] = {"callgrind", "json", "timeline", "lcov"};
  for (int i = 0; i < 4; ++i) {
    // Checked first, as outputs that are all empty would also compare equal.
    ASSERT_FALSE(first[i].empty()) << names[i];
    EXPECT_EQ(first[i], again[i]) << names[i] << " differs between two runs";
    EXPECT_EQ(first[i], executed[i]) << names[i] << " differs with --no-skip";
  }
  // The totals are the run's, to the cycle.
  unsigned long long cycles = 0;
  ASSERT_EQ(std::sscanf(summary.c_str() + summary.find("\ncycles "), "\ncycles %llu", &cycles), 1);
  const std::string n = std::to_string(cycles);
  // The blank after the number matters: without it a total of 123 would also match 1234. The comma
  // in the JSON check does the same.
  EXPECT_NE(first[0].find("\ntotals: " + n + " "), std::string::npos) << n;
  EXPECT_NE(first[1].find("\"total_cycles\": " + n + ","), std::string::npos);
  // The scan timer: 250 runs a second, entered 16 cycles after its request at best.
  EXPECT_NE(first[1].find("\"TIM6_IRQHandler\": {\"number\": 33, \"count\": 250, "
                          "\"latency_cycles\": {\"min\": 16,"),
            std::string::npos)
      << first[1];
  EXPECT_NE(summary.find("\nprofile\n  "), std::string::npos) << summary;
  EXPECT_NE(summary.find("TIM6_IRQHandler        250 runs, latency max "), std::string::npos);
  // An exact figure for these images, so a firmware change that alters stack use needs a new
  // number here.
  EXPECT_NE(summary.find("stack used             112 of 1024 bytes"), std::string::npos);
  // canonical() resolves the ../.. steps, because the coverage file is expected to hold the plain
  // absolute path.
  EXPECT_NE(
      first[3].find(
          "SF:" + fs::canonical(fs::path(FIRMWARE_BUILD_DIR) / "../../Core/Src/main.cpp").string()),
      std::string::npos);
}

// The profiled translation reports what the profiled interpreter does, to the byte, with the
// idle fast-forward (whose looks leave translated code) and without (where translated code
// runs the idle loop and its loop heads).
TEST_F(ProfileOutputs, SameTranslatedAndInterpreted) {
  const char* names[] = {"callgrind", "json", "timeline", "lcov"};
  for (const char* skip : {"", "--no-skip"}) {
    const auto translated = profiled("t", skip, "300ms");
    const auto interpreted = profiled("i", std::string(skip) + " --no-jit", "300ms");
    for (int i = 0; i < 4; ++i) {
      ASSERT_FALSE(translated[i].empty()) << names[i];
      EXPECT_EQ(translated[i], interpreted[i]) << names[i] << " differs with --no-jit " << skip;
    }
  }
}

TEST_F(ProfileOutputs, CallgrindAnnotateAndGenhtmlReadThem) {
  const auto files = profiled("a", "");
  // Both tools are needed; if either is absent the test is skipped, but only after the profiled
  // run above has been checked.
  if (std::system("command -v callgrind_annotate >/dev/null && command -v genhtml >/dev/null") != 0)
    GTEST_SKIP() << "callgrind_annotate (valgrind) or genhtml (lcov) not installed";
  const std::string cg = (dir_ / "a.cg").string(), annotated = (dir_ / "annotated.txt").string();
  ASSERT_EQ(std::system(("callgrind_annotate " + cg + " >" + annotated + " 2>&1").c_str()), 0)
      << slurp(annotated);
  const std::string text = slurp(annotated);
  EXPECT_NE(text.find("PROGRAM TOTALS"), std::string::npos) << text;
  EXPECT_NE(text.find("main.cpp:main"), std::string::npos) << text;
  const std::string html = (dir_ / "html").string(), log = (dir_ / "genhtml.txt").string();
  ASSERT_EQ(std::system(("genhtml --branch-coverage -q -o " + html + " " +
                         (dir_ / "a.info").string() + " >" + log + " 2>&1")
                            .c_str()),
            0)
      << slurp(log);
  EXPECT_TRUE(fs::exists(fs::path(html) / "index.html"));
}

// lcov lists every conditional branch of the firmware's functions, those never reached as "-":
// the same branches as the disassembler finds in them.
TEST_F(ProfileOutputs, CoverageListsEveryConditionalBranchOfTheFunctions) {
  if (std::system("command -v arm-none-eabi-objdump >/dev/null") != 0)
    GTEST_SKIP() << "arm-none-eabi-objdump (binutils-arm-none-eabi) not installed";
  const std::string info = profiled("a", "")[3];
  std::set<std::string> functions;
  std::map<unsigned long, std::vector<std::string>> outcomes;  // by branch address
  std::istringstream lines(info);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("FN:")) functions.insert(l.substr(l.find(',') + 1));
    if (!l.starts_with("BRDA:")) continue;
    const std::size_t a = l.find(',') + 1;
    outcomes[std::stoul(l.substr(a, l.find(',', a) - a))].push_back(l.substr(l.rfind(',') + 1));
  }
  std::set<unsigned long> listed;
  std::size_t unreached = 0;
  for (const auto& [addr, o] : outcomes) {
    listed.insert(addr);
    ASSERT_EQ(o.size(), 2u) << addr;
    EXPECT_EQ(o[0] == "-", o[1] == "-") << addr << ": reached or not, both outcomes alike";
    unreached += o[0] == "-";
  }
  EXPECT_GT(unreached, 0u) << "a second of firmware leaves some branches unreached";

  std::set<unsigned long> disassembled;
  const std::string dump = (dir_ / "dump.txt").string();
  ASSERT_EQ(
      std::system(("arm-none-eabi-objdump -d " + kStarter + " " + kFirmware + " >" + dump).c_str()),
      0);
  const std::regex label(R"(^[0-9a-f]+ <(.+)>:$)");
  const std::regex bcond(
      R"(^\s*([0-9a-f]+):\s+[0-9a-f]{4}\s+b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)(\.n)?\s)");
  std::istringstream text(slurp(dump));
  bool in_listed = false;
  for (std::string l; std::getline(text, l);) {
    std::smatch m;
    if (std::regex_match(l, m, label))
      in_listed = functions.count(m[1]) != 0;
    else if (in_listed && std::regex_search(l, m, bcond))
      disassembled.insert(std::stoul(m[1], nullptr, 16));
  }
  EXPECT_FALSE(disassembled.empty());
  EXPECT_EQ(listed, disassembled);
}

TEST_F(ProfileOutputs, AnImageWithoutSymbolsProfilesByAddress) {
  // A copy of each image without its section headers: no symbols, no line information.
  std::string images;
  for (const std::string& src : {kStarter, kFirmware}) {
    std::string bytes = slurp(src);
    // In a 32-bit ELF header the section table's offset is the four bytes at 32, and its entry
    // count and name index are two bytes each at 48 and 50. The program headers stay as they were,
    // so the code can still be loaded.
    for (int i = 32; i < 36; ++i) bytes[i] = 0;  // e_shoff
    for (int i = 48; i < 52; ++i) bytes[i] = 0;  // e_shnum, e_shstrndx
    const fs::path dst = dir_ / fs::path(src).filename();
    // The temporary stream closes at the end of this statement, so the copy is complete before
    // boardsim opens it.
    std::ofstream(dst, std::ios::binary) << bytes;
    images.append(" ").append(dst.string());
  }
  const Outcome r = boardsim("--time 100ms --profile " + (dir_ / "p.cg").string(), images);
  ASSERT_EQ(r.status, 0) << r.out;
  // With no names to show, functions are listed by their address, and the handler's name must not
  // turn up anywhere in the callgrind file.
  EXPECT_NE(r.out.find("\nprofile\n  0x080"), std::string::npos) << r.out;
  const std::string cg = slurp((dir_ / "p.cg").string());
  EXPECT_NE(cg.find("\nfn=0x080"), std::string::npos);
  EXPECT_EQ(cg.find("TIM6_IRQHandler"), std::string::npos);
}

TEST_F(ProfileOutputs, AnOutputThatCannotBeWrittenStopsBeforeTheRun) {
  for (const char* option : {"--profile", "--profile-json", "--timeline", "--coverage"}) {
    // The directory "missing" is never created, so opening a file in it has to fail.
    const Outcome r =
        boardsim(std::string("--time 1s ") + option + " " + (dir_ / "missing" / "out").string());
    EXPECT_EQ(r.status, 1) << option << ": " << r.out;
    EXPECT_NE(r.out.find(std::string("boardsim: ") + option + ": cannot write "), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("simulated time"), std::string::npos) << "it ran: " << r.out;
  }
  const Outcome same = boardsim("--time 1s --profile " + (dir_ / "x").string() + " --coverage " +
                                (dir_ / "x").string());
  // Status 2 here against 1 above: two options naming one file is a usage error, found even though
  // the path itself could be written.
  EXPECT_EQ(same.status, 2) << same.out;
  EXPECT_NE(same.out.find("are the same file"), std::string::npos) << same.out;
}

}  // namespace
