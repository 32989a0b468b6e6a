// Compiled C on the core: compare.py's CPU benchmark (lists, merge sort, matrix, lexer, CRCs;
// loads and stores of every width, calls, libgcc's division) built for our flash must stop at
// its BKPT with the checksum the same source computes on the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cpu.h"
#include "machine.h"
#include "run_boardsim.h"

namespace {

TEST(CompiledCpuBenchmark, ReturnsTheHostBuildsChecksum) {
  const simtest::Result r = simtest::boardsim("--bare " + simtest::image_path("cpu_bench"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(simtest::has(r.out, "\"stop\": \"bkpt\"")) << r.out;
  const std::uint32_t expected = cpu_bench(CPU_BENCH_ITERATIONS);
  EXPECT_TRUE(simtest::has(r.out, "{\"r0\": " + std::to_string(expected) + ", "))
      << "expected r0 = " << expected << "\n"
      << r.out;
}

}  // namespace
