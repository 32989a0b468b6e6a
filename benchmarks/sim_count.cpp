// Fixed-length runs of the benchmark loops, for repeatable instruction counts under
// `valgrind --tool=callgrind` (host instructions / simulated instructions), where timing is
// too noisy to compare small changes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loops.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "busy") != 0 && std::strcmp(argv[1], "loadstore") != 0)) {
    std::fprintf(stderr, "usage: sim_count busy|loadstore SIMULATED_CYCLES\n");
    return 2;
  }
  bench::Rig rig(std::strcmp(argv[1], "busy") == 0 ? bench::kBusyLoop : bench::kLoadStoreLoop);
  const std::uint64_t cycles = std::strtoull(argv[2], nullptr, 10);
  for (std::uint64_t done = 0; done < cycles; done += 1'000'000)
    rig.run_cycles(cycles - done < 1'000'000 ? cycles - done : 1'000'000);
  std::printf("%s: %llu instructions, %llu cycles\n", argv[1],
              static_cast<unsigned long long>(rig.cpu.instructions()),
              static_cast<unsigned long long>(rig.cpu.cycles()));
  return rig.cpu.stop() == sim::Stop::none ? 0 : 1;
}
