// Semihosting on the board (boardsim --semihosting) and the stop report of a faulting run.
#include <gtest/gtest.h>

#include <string>

#include "machine.h"
#include "run_boardsim.h"

namespace {

using simtest::boardsim;
using simtest::has;
using simtest::image_path;

TEST(Semihosting, OutputClocksAndExitStatus) {
  const auto r =
      boardsim("--semihosting --no-live --time 1s --peek results:5 " + image_path("semihost"));
  EXPECT_EQ(r.status, 7) << r.out << r.err;  // SYS_EXIT_EXTENDED's status
  EXPECT_EQ(r.out.rfind("hello from the core\n!abcd", 0), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "stopped by      exit\n")) << r.out;
  EXPECT_TRUE(has(r.out, "why             semihosting SYS_EXIT_EXTENDED, status 7")) << r.out;
  // SYS_WRITE left nothing unwritten; 100 ms of loop: SYS_CLOCK 10 cs, 1 MHz ticks, ~100000.
  EXPECT_TRUE(has(r.out, ": 0x00000000 0x0000000A 0x000F4240 0x000186")) << r.out;
  EXPECT_FALSE(has(r.out, "simulated time  1.0")) << "ran on after the exit";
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

}  // namespace
