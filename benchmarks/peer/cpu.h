/* The CPU benchmark's entry point, for the core's main and the host's builds. */
#ifndef BENCHMARKS_PEER_CPU_H
#define BENCHMARKS_PEER_CPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the benchmark's mix ITERATIONS times; returns the checksum of all results. */
uint32_t cpu_bench(uint32_t iterations);

#ifdef __cplusplus
}
#endif

#endif
