// Machine state: its size for the firmware at 1 s, and the time to save and to load it.
// Run: build/host/benchmarks/state_bench [--benchmark_...]; the images come from the firmware
// build tree (FIRMWARE_BUILD_DIR), or from STARTER_ELF / FIRMWARE_ELF in the environment.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "board/machine.h"

namespace {

sim::MachineConfig firmware_config() {
  const char* starter = std::getenv("STARTER_ELF");
  const char* firmware = std::getenv("FIRMWARE_ELF");
  sim::MachineConfig cfg;
  cfg.images = {starter ? starter : STARTER_ELF, firmware ? firmware : FIRMWARE_ELF};
  return cfg;
}

// The firmware after 1 s: bring-up done, scanning, a heartbeat sent.
std::unique_ptr<sim::Machine> machine_at_1s() {
  auto m = std::make_unique<sim::Machine>(firmware_config());
  m->run_until(sim::kTicksPerSecond);
  return m;
}

void BM_StateSave(benchmark::State& st) {
  const auto m = machine_at_1s();
  std::size_t size = 0;
  for (auto _ : st) {
    std::vector<std::uint8_t> s = m->save_state();
    size = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  st.counters["state_bytes"] = static_cast<double>(size);
  st.counters["state_KiB"] = static_cast<double>(size) / 1024.0;
}
BENCHMARK(BM_StateSave)->Unit(benchmark::kMicrosecond);

void BM_StateLoad(benchmark::State& st) {
  const std::vector<std::uint8_t> state = machine_at_1s()->save_state();
  sim::Machine m(firmware_config());
  for (auto _ : st) m.load_state(state);
  st.counters["state_bytes"] = static_cast<double>(state.size());
}
BENCHMARK(BM_StateLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  try {
    machine_at_1s();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "state_bench: %s (build the firmware preset first)\n", e.what());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
