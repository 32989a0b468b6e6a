// Semihosting on the board (boardsim --semihosting) and the stop report of a faulting run.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "machine.h"
#include "run_boardsim.h"

namespace {

using simtest::boardsim;
using simtest::has;
using simtest::image_path;

// The program owns standard output: its text alone is there, the summary on standard error.
TEST(Semihosting, OutputClocksAndExitStatus) {
  const auto r =
      boardsim("--semihosting --no-live --time 1s --peek results:5 " + image_path("semihost"));
  EXPECT_EQ(r.status, 7) << r.out << r.err;  // SYS_EXIT_EXTENDED's status
  EXPECT_EQ(r.out, "hello from the core\n!abcd");
  EXPECT_TRUE(has(r.err, "stopped by      exit\n")) << r.err;
  // The stop names the BKPT that asked for the exit, not the instruction after it.
  EXPECT_TRUE(has(r.err, "why             semihosting SYS_EXIT_EXTENDED, status 7 at 0x")) << r.err;
  EXPECT_TRUE(has(r.err, " (bkpt ")) << r.err;
  // SYS_WRITE left nothing unwritten; 100 ms of loop: SYS_CLOCK 10 cs, 1 MHz ticks, ~100000.
  EXPECT_TRUE(has(r.err, ": 0x00000000 0x0000000A 0x000F4240 0x000186")) << r.err;
  EXPECT_FALSE(has(r.err, "simulated time  1.0")) << "ran on after the exit";
}

TEST(Semihosting, ServedOnTheChipAlone) {
  const auto r = boardsim("--bare --semihosting " + image_path("semihost"));
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_EQ(r.out, "hello from the core\n!abcd");
  EXPECT_TRUE(has(r.err, "\"stop\": \"exit\"")) << r.err;
}

TEST(Semihosting, WithoutTheOptionBkptFaultsAsOnTheBoard) {
  const auto r = boardsim("--no-live --time 1s " + image_path("semihost"));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "hello")) << r.out;
  EXPECT_TRUE(has(r.out, "why             HardFault: BKPT without a debugger at 0x080000"))
      << r.out;
}

TEST(StopReport, NamesTheFaultingAccessAndTheSpinningHandler) {
  const auto r = boardsim("--no-live --time 1s " + image_path("fault"));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "stopped by      hardfault-loop\n")) << r.out;
  EXPECT_TRUE(has(r.out,
                  "why             HardFault: load from unmapped address 0x60000000 at 0x08000014 "
                  "(ldr r1, [r0, #0]); the HardFault handler then spins on itself at 0x080000"))
      << r.out;
  EXPECT_FALSE(has(r.out, "hint")) << "an image with its own vectors needs no starter";
}

// A task on the process stack faults: the report says which stack took the frame, where, with
// EXC_RETURN and the stacked registers, in the summary, the stop event and --bare's JSON.
TEST(StopReport, AFaultOnTheProcessStackShowsItsStackedFrame) {
  const std::string frame =
      "stacked on PSP at 0x20000FE0, EXC_RETURN 0xFFFFFFFD: r0 0x00000011 r1 0x00000022 r2 "
      "0x00000033 r3 0x00000044 r12 ";
  const std::string events = ::testing::TempDir() + "psp_fault.jsonl";
  const auto r = boardsim("--no-live --time 1s --events " + events + " " + image_path("psp_fault"));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "load from unmapped address 0x60000000")) << r.out;
  EXPECT_TRUE(has(r.out, frame)) << r.out;
  std::ifstream in(events);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t stop = log.find("\"type\":\"stop\"");
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_NE(log.find(frame, stop), std::string::npos) << log.substr(stop);

  const auto bare = boardsim("--bare " + image_path("psp_fault"));
  EXPECT_EQ(bare.status, 3) << bare.err;
  for (const char* part :
       {"\"fault_stack\": \"psp\"", "\"fault_sp\": 536874976", "\"exc_return\": 4294967293",
        "\"fault_frame\": {\"r0\": 17, \"r1\": 34"})
    EXPECT_TRUE(has(bare.out, part)) << part << "\n" << bare.out;
}

}  // namespace
