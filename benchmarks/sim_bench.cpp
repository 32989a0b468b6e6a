// Core speed: a busy loop and a load/store-heavy loop, in MIPS and as a multiple of real time at 48
// MHz.
#include <benchmark/benchmark.h>

#include "loops.h"

namespace {

// One timed iteration simulates this many cycles: at 48 MHz that is 1/48 s, about 20.8 ms of chip
// time.
constexpr std::uint64_t kSliceCycles = 1'000'000;

void run_loop(benchmark::State& state, const std::vector<std::uint16_t>& loop) {
  bench::Rig rig(loop);
  sim::Cpu& cpu = rig.cpu;
  // Counts from before the timed loop, subtracted below, so only what the slices execute is
  // reported.
  const std::uint64_t c0 = cpu.cycles(), i0 = cpu.instructions();
  for (auto _ : state) rig.run_cycles(kSliceCycles);
  if (cpu.stop() != sim::Stop::none) state.SkipWithError("core stopped");
  const double instr = static_cast<double>(cpu.instructions() - i0);
  const double cycles = static_cast<double>(cpu.cycles() - c0);
  state.counters["MIPS"] = benchmark::Counter(instr / 1e6, benchmark::Counter::kIsRate);
  // Simulated seconds per elapsed second: 96 million cycles are 2 s of chip time, and run in 0.5 s
  // they give 4.
  state.counters["x_realtime_48MHz"] =
      benchmark::Counter(cycles / 48e6, benchmark::Counter::kIsRate);
  state.counters["cycles_per_instr"] = cycles / instr;
  state.SetLabel("zero wait states");
}

void BM_BusyLoop(benchmark::State& state) {
  run_loop(state, bench::kBusyLoop);
}
void BM_LoadStoreLoop(benchmark::State& state) {
  run_loop(state, bench::kLoadStoreLoop);
}

BENCHMARK(BM_BusyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadStoreLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
