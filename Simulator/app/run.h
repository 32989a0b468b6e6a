// boardsim on the whole board: build the Machine, apply the stimuli, run, trace, summarise.
#pragma once

#include <cstdio>

#include "app/cli.h"
#include "app/signals.h"

namespace sim {

// Runs the board as `o` says; the summary and peeks go to `out` (to `err` when --uart-out
// writes to `out`), errors and progress lines to `err`. Returns an ExitStatus: kExitDone
// after a run, kExitBadFile when an image, input or output file fails, kExitUsage when an
// option only turns out wrong against the images (an unknown symbol, say), kExitStopped
// when the core stopped for good. SIGINT, SIGTERM and SIGHUP end the run cleanly (unless
// inherited as ignored); a second one ends it at once with kStoppedAtOnce, the trace files
// still complete.
int run_board(const Options& o, std::FILE* out, std::FILE* err);

}  // namespace sim
