// `boardsim --bare`: one image on the chip without a board, registers out as JSON.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace sim {

inline constexpr std::uint64_t kDefaultBareMaxCycles = 100'000'000;

// Loads `image`, resets the chip (the core through the vector table at 0, aliasing flash) and
// runs until BKPT, lockup, a handler spinning on itself or `max_cycles`. Prints one JSON object to
// `out` (r0..r12, sp, lr, pc, xpsr, primask, msp, psp, control, cycles, instructions, stop,
// skipped_cycles, wait_states). Returns the exit status as on the board: kExitDone on BKPT or
// the limit, kExitStopped when the core stopped for good, kExitBadFile for a bad image (errors
// to `err`). With `gdb` ([HOST:]PORT) the core first waits halted at the reset vector for a
// debugger, which runs it (progress lines to `err`); after a detach the run goes on to its
// limit. `idle_skip` false (--no-skip) executes idle loops instead of fast-forwarding them;
// `jit` false (--no-jit) interprets every instruction.
// SIGINT, SIGTERM and SIGHUP (unless inherited as ignored) end the run within about 50 ms of
// wall time with "stop": "interrupt" and kExitDone; a second one returns kStoppedAtOnce
// without the JSON. `semihosting` serves BKPT 0xAB calls: the program's console output goes to
// `out`, the JSON to `err`, and a SYS_EXIT's status is the exit status.
int run_bare(const std::string& image, std::uint64_t max_cycles, std::ostream& out,
             std::ostream& err, const std::string& gdb = {}, bool idle_skip = true,
             bool semihosting = false, bool jit = true);

}  // namespace sim
