// Machine construction and its API on bad input: clear errors naming what and where.
#include "board/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sim {
namespace {

std::string error_of(const MachineConfig& cfg) {
  try {
    Machine m(cfg);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(BoardMachine, RejectsImagesThatCannotBeLoaded) {
  const auto dir = std::filesystem::temp_directory_path() / "board_machine_test";
  std::filesystem::create_directories(dir);
  const std::string junk = (dir / "junk.elf").string();
  std::ofstream(junk) << "not an ELF file at all";
  const std::string missing = (dir / "missing.elf").string();

  struct Case {
    std::vector<std::string> images;
    const char* names;  // what the message must contain
  };
  const Case cases[] = {{{}, "no image"}, {{missing}, "missing.elf"}, {{junk}, "junk.elf"}};
  for (const Case& c : cases) {
    MachineConfig cfg;
    cfg.images = c.images;
    const std::string msg = error_of(cfg);
    EXPECT_NE(msg.find(c.names), std::string::npos) << "message: '" << msg << "'";
  }
  std::filesystem::remove_all(dir);
}

TEST(BoardMachine, RejectsAnImpossibleBootPll) {
  MachineConfig cfg;
  cfg.images = {"unused.elf"};
  cfg.pll_running = true;
  cfg.pll_running_mul = 17;
  EXPECT_NE(error_of(cfg).find("17"), std::string::npos);
}

}  // namespace
}  // namespace sim
