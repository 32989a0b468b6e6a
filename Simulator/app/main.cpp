// boardsim: command-line front of the simulator library.
#include <cstdio>
#include <exception>
#include <iostream>

#include "app/bare.h"
#include "app/cli.h"
#include "app/run.h"

int main(int argc, char** argv) {
  try {
    const sim::CommandLine cl = sim::parse_command_line(argc, argv);
    if (!cl.options) {
      std::fputs(cl.message.c_str(), cl.exit_code == 0 ? stdout : stderr);
      return cl.exit_code;
    }
    const sim::Options& o = *cl.options;
    if (!o.bare.empty())
      return sim::run_bare(o.bare, o.max_cycles.value_or(sim::kDefaultBareMaxCycles), std::cout,
                           std::cerr, o.gdb, !o.no_skip, o.semihosting, !o.no_jit);
    return sim::run_board(o, stdout, stderr);
  } catch (const std::exception& e) {
    // Out of memory and the like: still a message and a failing status, never an abort.
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return 1;
  }
}
