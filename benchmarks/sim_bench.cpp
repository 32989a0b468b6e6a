// Core speed: a busy loop and a load/store-heavy loop, in MIPS and as a multiple of real time at 48
// MHz.
#include <benchmark/benchmark.h>

#include <vector>

#include "cpu/cpu.h"
#include "soc/bus.h"
#include "soc/scheduler.h"

namespace {

constexpr std::uint32_t kCode = 0x08000100;
constexpr std::uint64_t kSliceCycles = 1'000'000;

void run_loop(benchmark::State& state, const std::vector<std::uint16_t>& loop) {
  sim::Bus bus;
  sim::Scheduler sched;
  sim::Cpu cpu(bus, sched);
  const std::uint32_t vectors[2] = {0x20002000, kCode | 1};
  bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vectors), sizeof vectors});
  bus.load(kCode, {reinterpret_cast<const std::uint8_t*>(loop.data()), loop.size() * 2});
  cpu.set_cycle_period(sim::period_of(48'000'000));
  cpu.reset();
  cpu.set_reg(0, 0xFFFFFFFF);  // loop counter: never reaches zero here
  cpu.set_reg(1, 0x20000100);
  const std::uint64_t c0 = cpu.cycles(), i0 = cpu.instructions();
  for (auto _ : state) {
    cpu.run_until(sched.now() + kSliceCycles * cpu.cycle_period());
    sched.fire_due();
  }
  if (cpu.stop() != sim::Stop::none) state.SkipWithError("core stopped");
  const double instr = static_cast<double>(cpu.instructions() - i0);
  const double cycles = static_cast<double>(cpu.cycles() - c0);
  state.counters["MIPS"] = benchmark::Counter(instr / 1e6, benchmark::Counter::kIsRate);
  state.counters["x_realtime_48MHz"] =
      benchmark::Counter(cycles / 48e6, benchmark::Counter::kIsRate);
  state.counters["cycles_per_instr"] = cycles / instr;
  state.SetLabel("zero wait states");
}

// adds r1, r1, r0; eors r2, r1; lsls r3, r2, #3; subs r0, #1; bne loop
void BM_BusyLoop(benchmark::State& state) {
  run_loop(state, {0x1809, 0x404A, 0x00D3, 0x3801, 0xD1FA});
}

// ldr r2, [r1]; adds r2, #1; str r2, [r1, #4]; ldrb r3, [r1, #1]; strh r3, [r1, #8];
// push {r2, r3}; pop {r2, r3}; subs r0, #1; bne loop
void BM_LoadStoreLoop(benchmark::State& state) {
  run_loop(state, {0x680A, 0x3201, 0x604A, 0x784B, 0x810B, 0xB40C, 0xBC0C, 0x3801, 0xD1F6});
}

BENCHMARK(BM_BusyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadStoreLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
