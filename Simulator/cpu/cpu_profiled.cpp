// The profiled run loops, compiled apart from the plain ones (see cpu.cpp).
#define SIM_PROFILED_LOOPS 1
#include "cpu.cpp"  // NOLINT(bugprone-suspicious-include)
