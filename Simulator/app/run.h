// boardsim on the whole board: build the Machine, apply the stimuli, run, trace, summarise.
#pragma once

#include <cstdio>

#include "app/cli.h"

namespace boardsim {

// Runs the board as `o` says; the summary and peeks go to `out`, errors to `err`. Returns
// the exit status: 0 after a run, 1 when an image or output file fails, 2 when an option
// only turns out wrong against the images (an unknown symbol, say), 3 when the core
// stopped for good. SIGINT, SIGTERM and SIGHUP end the run cleanly (unless inherited as
// ignored); a second one ends it at once with kStoppedAtOnce, the trace files still complete.
inline constexpr int kStoppedAtOnce = 130;
int run_board(const Options& o, std::FILE* out, std::FILE* err);

}  // namespace boardsim
