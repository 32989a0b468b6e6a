// Machine state: a run saved at 4 s and resumed in a new machine goes on exactly as the run that
// never stopped (counts, events, waveform), and a state that does not fit is refused by name.
#include "soc/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trace.h"
#include "trace/events.h"
#include "trace/vcd.h"

namespace sim::scenario {
namespace {

constexpr Time kS = kTicksPerSecond;

// The inputs given before the save: a byte queued for 5 s, the first switch held from 3 s to 7 s.
void give_inputs(Machine& m) {
  m.uart_send(5 * kS, 0x31);
  m.hold_pin("LED_1__3_", true, 3 * kS, 7 * kS);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where two sequences first differ, for a readable failure ("" when they are equal).
template <class Seq>
std::string first_difference(const Seq& got, const Seq& want) {
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!(got[i] == want[i])) return "at " + std::to_string(i) + " of " + std::to_string(n);
  if (got.size() != want.size())
    return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  return "";
}

// Event log lines from the moment the sink is attached.
struct Log {
  explicit Log(Machine& m) {
    m.on_event([this](const BoardEvent& e) { lines.push_back(trace::event_json(e)); });
  }
  std::vector<std::string> lines;
};

TEST(MachineState, ResumedRunMatchesTheStraightOne) {
  if (!images_present()) GTEST_SKIP() << missing_images();
  const std::string dir = ::testing::TempDir();

  Machine straight(board_config());
  give_inputs(straight);
  straight.run_until(4 * kS);
  const Time saved_at = straight.now();
  Log straight_log(straight);
  trace::VcdWriter straight_vcd(dir + "state_straight.vcd", straight.signals(), saved_at);
  straight.run_until(10 * kS);
  straight_vcd.finish(straight.now());

  Machine first(board_config());
  give_inputs(first);
  first.run_until(4 * kS);
  ASSERT_EQ(first.now(), saved_at);
  const std::vector<std::uint8_t> state = first.save_state();

  Machine resumed(board_config());
  resumed.load_state(state);
  EXPECT_EQ(resumed.now(), saved_at);
  for (SignalId id = 0; id < first.signals().size(); ++id)
    EXPECT_EQ(resumed.signals().value(id), first.signals().value(id)) << first.signals().name(id);
  EXPECT_EQ(resumed.gates(), first.gates());
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(resumed.led_shown(slot), first.led_shown(slot));
  Log resumed_log(resumed);
  trace::VcdWriter resumed_vcd(dir + "state_resumed.vcd", resumed.signals(), resumed.now());
  resumed.run_until(10 * kS);
  resumed_vcd.finish(resumed.now());

  const Stats a = straight.stats(), b = resumed.stats();
  EXPECT_EQ(b.sim_time, a.sim_time);
  EXPECT_EQ(b.cycles, a.cycles);
  EXPECT_EQ(b.instructions, a.instructions);
  EXPECT_EQ(b.skipped_cycles, a.skipped_cycles);
  EXPECT_EQ(b.gate_steps, a.gate_steps);
  EXPECT_EQ(b.bytes_out, a.bytes_out);  // counted from reset, across the save
  EXPECT_EQ(b.bytes_in, a.bytes_in);
  EXPECT_EQ(b.contentions, a.contentions);
  EXPECT_EQ(b.stop, "time");
  EXPECT_EQ(a.bytes_in, 1u);
  EXPECT_GE(a.bytes_out, 11u);  // heartbeats every 880 ms

  // The queued byte and both ends of the hold happen in the resumed run, as in the straight one.
  EXPECT_EQ(first_difference(resumed_log.lines, straight_log.lines), "");
  const auto has = [&](const std::string& what) {
    for (const auto& l : resumed_log.lines)
      if (l.find(what) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("\"type\":\"uart_in\""));
  EXPECT_TRUE(has("\"type\":\"switch\""));
  ASSERT_EQ(resumed.uart_in().size(), 1u);
  EXPECT_EQ(resumed.uart_in()[0].first, 5 * kS);
  EXPECT_EQ(first_difference(slurp(dir + "state_resumed.vcd"), slurp(dir + "state_straight.vcd")),
            "");

  // A state saved at the same point is the same bytes, whoever saved it.
  EXPECT_EQ(first_difference(resumed.save_state(), straight.save_state()), "");
}

std::string load_error(Machine& m, const std::vector<std::uint8_t>& state) {
  try {
    m.load_state(state);
  } catch (const StateError& e) {
    return e.what();
  }
  return "(accepted)";
}

// A state that does not belong to this machine, or is damaged, is refused with the reason, and
// the machine runs on as it was.
TEST(MachineState, RefusesStatesThatDoNotFit) {
  if (!images_present()) GTEST_SKIP() << missing_images();
  Machine source(board_config());
  source.run_until(kS);
  const std::vector<std::uint8_t> state = source.save_state();

  const auto changed = [&](auto&& spoil) {
    std::vector<std::uint8_t> s = state;
    spoil(s);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> state;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "not a boardsim state"},
      {"garbage", std::vector<std::uint8_t>(4096, 0x5A), "not a boardsim state"},
      {"text", changed([](auto& s) { s[0] = 'b'; }), "not a boardsim state"},
      {"version", changed([](auto& s) { s[16] = 2; }),
       "format version 2; this boardsim reads version 1"},
      {"cut after the mark", changed([](auto& s) { s.resize(18); }), "truncated"},
      {"cut in the header", changed([](auto& s) { s.resize(40); }), "truncated"},
      {"cut in the chip", changed([](auto& s) { s.resize(s.size() / 2); }), "truncated"},
      {"cut at the end", changed([](auto& s) { s.pop_back(); }), "truncated"},
      {"a byte more", changed([](auto& s) { s.push_back(0); }), "bytes after the last section"},
  };
  Machine m(board_config());
  m.run_until(kS / 2);
  const Stats before = m.stats();
  for (const Case& c : cases) {
    const std::string msg = load_error(m, c.state);
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
  }
  // Every cut point is refused, none crashes or is taken.
  for (std::size_t cut = 0; cut < state.size(); cut += 997) {
    const std::vector<std::uint8_t> s(state.begin(), state.begin() + std::ptrdiff_t(cut));
    EXPECT_NE(load_error(m, s), "(accepted)") << cut;
  }
  EXPECT_EQ(m.stats().cycles, before.cycles);
  EXPECT_EQ(m.now(), before.sim_time);
  m.load_state(state);
  EXPECT_EQ(m.now(), source.now());
  m.run_until(2 * kS);
  source.run_until(2 * kS);
  EXPECT_EQ(m.stats().cycles, source.stats().cycles);
}

TEST(MachineState, RefusesAnotherImageOrBoard) {
  if (!images_present()) GTEST_SKIP() << missing_images();
  Machine source(board_config());
  source.run_until(kS / 10);
  const std::vector<std::uint8_t> state = source.save_state();

  // The same firmware with one byte more at the end of the file: loads the same, hashes apart.
  const std::string other = ::testing::TempDir() + "state_other_firmware.elf";
  {
    std::ofstream out(other, std::ios::binary);
    out << slurp(FIRMWARE_ELF) << '\0';
  }
  MachineConfig cfg = board_config();
  cfg.images[1] = other;
  Machine other_image(cfg);
  const std::string image_msg = load_error(other_image, state);
  EXPECT_NE(image_msg.find("image 2 (state_other_firmware.elf)"), std::string::npos) << image_msg;
  EXPECT_NE(image_msg.find("differs"), std::string::npos) << image_msg;
  std::remove(other.c_str());

  cfg = board_config();
  cfg.images = {FIRMWARE_ELF};
  Machine one_image(cfg);
  EXPECT_NE(load_error(one_image, state).find("saved with 2 image(s), this machine runs 1"),
            std::string::npos);

  cfg = board_config();
  cfg.board.gates[4].name = "Out5";
  Machine renamed(cfg);
  const std::string board_msg = load_error(renamed, state);
  EXPECT_NE(board_msg.find("board 'output-board'"), std::string::npos) << board_msg;
  EXPECT_NE(board_msg.find("spec hash"), std::string::npos) << board_msg;
  cfg.board = output_board();
  cfg.board.name = "other";
  Machine other_board(cfg);
  EXPECT_NE(load_error(other_board, state).find("this machine runs board 'other'"),
            std::string::npos);
}

}  // namespace
}  // namespace sim::scenario
