// boardsim: command-line front of the simulator library.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <string>

#include "app/bare.h"

int main(int argc, char** argv) {
  CLI::App app{"boardsim: cycle-counted simulator of the output board (cycles assume zero flash wait states)"};
  std::string bare;
  std::uint64_t max_cycles = sim::kDefaultBareMaxCycles;
  auto* bare_opt = app.add_option("--bare", bare, "Run one image on the core alone; print registers as JSON")
                       ->type_name("IMAGE.elf");
  app.add_option("--max-cycles", max_cycles, "With --bare: stop after N cycles (default 100000000)")
      ->type_name("N")
      ->needs(bare_opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "boardsim: " << e.what() << "\nRun boardsim --help for the options.\n";
    return 2;
  }
  if (bare.empty()) {
    std::cerr << "boardsim: nothing to run; use --bare IMAGE.elf\n";
    return 2;
  }
  return sim::run_bare(bare, max_cycles, std::cout, std::cerr);
}
