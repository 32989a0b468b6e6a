// The chip's further blocks on the whole board, driven by hand-written images: EXTI from a held
// pin to its handler, the watchdog's reset and its flag, the CRC unit, the identity words, and
// a block that is not modelled (reported; a HardFault under strict mode).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/machine.h"
#include "machine.h"
#include "periph/system_memory.h"

namespace {

using sim::BoardEvent;
using sim::kTicksPerMs;
using sim::kTicksPerUs;

struct Board {
  explicit Board(const std::string& image, bool strict = false) : m(config(image, strict)) {
    m.on_event([this](const BoardEvent& e) { events.push_back(e); });
  }
  static sim::MachineConfig config(const std::string& image, bool strict) {
    sim::MachineConfig cfg;
    cfg.images = {simtest::image_path(image)};
    cfg.strict = strict;
    return cfg;
  }
  std::uint32_t at(const char* symbol, unsigned word = 0) {
    const auto a = m.symbol(symbol);
    if (!a) ADD_FAILURE() << "no symbol " << symbol;
    return m.peek32(a.value_or(0) + 4 * word).value_or(0xDEADDEAD);
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> v;
    for (const BoardEvent& e : events)
      if (const T* t = std::get_if<T>(&e)) v.push_back(*t);
    return v;
  }

  sim::Machine m;
  std::vector<BoardEvent> events;
};

// Falling edges on PC13 from the board's switch reach the EXTI4_15 handler, one per press;
// the release (a rising edge, not selected) does not.
TEST(BoardBlocks, ExtiLine13FromAHeldSwitchReachesItsHandler) {
  Board b("exti");
  b.m.hold_pin("PC13", true, 1 * kTicksPerMs, 2 * kTicksPerMs);
  b.m.hold_pin("PC13", true, 3 * kTicksPerMs, 4 * kTicksPerMs);
  b.m.run_until(kTicksPerMs + 10 * kTicksPerUs);
  EXPECT_EQ(b.at("hits"), 1u) << "the handler runs within microseconds of the press";
  EXPECT_EQ(b.at("pr_seen"), 1u << 13);
  EXPECT_EQ(b.at("idr_seen") & (1u << 13), 0u) << "the pin reads low in the handler";
  b.m.run_until(5 * kTicksPerMs);
  EXPECT_EQ(b.at("hits"), 2u);
  EXPECT_EQ(b.m.peek32(0x40010414), 0u) << "the handler cleared PR";
  EXPECT_FALSE(b.m.stopped());
}

// The watchdog, started and not refreshed, resets the chip 10 ms after its reload; the next
// boot finds IWDGRSTF beside the power-on flags, and RMVF clears them.
TEST(BoardBlocks, WatchdogResetsTheChipAndLeavesItsFlag) {
  Board b("iwdg");
  b.m.run_until(30 * kTicksPerMs);
  EXPECT_EQ(b.at("boots"), 2u);
  EXPECT_EQ(b.at("csr_seen", 0), 0x0C00'0000u) << "power on: PORRSTF, PINRSTF";
  EXPECT_EQ(b.at("csr_seen", 1), 0x2C00'0000u) << "IWDGRSTF added";
  EXPECT_EQ(b.at("csr_cleared"), 0u);
  const auto resets = b.all<sim::ChipResetEvent>();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].cause, "watchdog");
  EXPECT_GE(resets[0].time, 10 * kTicksPerMs);
  EXPECT_LT(resets[0].time, 10 * kTicksPerMs + 20 * kTicksPerUs);
  EXPECT_EQ(b.m.stats().watchdog_resets, 1u);
  EXPECT_FALSE(b.m.stopped());
}

TEST(BoardBlocks, CrcOfTheCheckStringIsCrc32Mpeg2) {
  Board b("crc");
  b.m.run_until(kTicksPerMs);
  EXPECT_EQ(b.at("crc_result"), 0x0376'E6E7u);
  EXPECT_TRUE(b.all<sim::AccessEvent>().empty());
}

// Identity words read their values; TIM3 answers, reads 0, and both its accesses are reported
// and counted. Under strict mode the first TIM3 access is a HardFault instead.
TEST(BoardBlocks, BlockNotModelledIsReportedOrFaultsUnderStrict) {
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    Board b("absent", strict);
    b.m.run_until(kTicksPerMs);
    EXPECT_EQ(b.at("flash_kib"), 64u);
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(b.at("uid", i), sim::SystemMemory::kUid[i]);
    EXPECT_EQ(b.at("idcode") & 0xFFF, 0x440u);
    std::vector<std::string> reports;
    for (const auto& a : b.all<sim::AccessEvent>())
      if (a.device == "TIM3") reports.push_back(a.detail);
    const auto st = b.m.stats();
    if (!strict) {
      EXPECT_EQ(b.at("done"), 1u);
      EXPECT_EQ(b.at("tim3_cnt"), 0u);
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_EQ(reports[0], "not modelled: TIM3 CNT read");
      EXPECT_EQ(reports[1], "not modelled: TIM3 CR1 write 0x1");
      ASSERT_EQ(st.not_modelled.size(), 1u);
      EXPECT_EQ(st.not_modelled[0].first, "TIM3");
      EXPECT_EQ(st.not_modelled[0].second, 2u);
      EXPECT_FALSE(b.m.stopped());
    } else {
      EXPECT_EQ(b.at("done"), 0u);
      EXPECT_EQ(b.at("faulted"), 1u);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].find("strict: bus fault"), std::string::npos);
      EXPECT_EQ(st.stop, "hardfault-loop");
    }
  }
}

// The command line: --strict turns the report into a stop, and the summary names the block.
TEST(BoardBlocks, CommandLineSummaryNamesTheBlockAndStrictStops) {
  const std::string out = ::testing::TempDir() + "blocks_summary.txt";
  const auto run = [&](const char* extra) {
    const std::string cmd = std::string(BOARDSIM_EXE) + " --no-live --time 1ms " + extra + " " +
                            simtest::image_path("absent") + " >" + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    return std::pair{WEXITSTATUS(rc), s.str()};
  };
  const auto [rc, text] = run("");
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("not modelled    TIM3: 2 accesses"), std::string::npos) << text;
  const auto [strict_rc, strict_text] = run("--strict");
  EXPECT_EQ(strict_rc, 3) << strict_text;
  EXPECT_NE(strict_text.find("hardfault-loop"), std::string::npos) << strict_text;
}

}  // namespace
