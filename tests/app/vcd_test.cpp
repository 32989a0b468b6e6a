// VCD writer: a small Signals run read back by a strict little VCD reader.
#include "trace/vcd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sim::trace {
namespace {

// Drives a Signals object while a VcdWriter listens, then loads the file it wrote and compares the
// parsed contents with expected values. The fixture registers three wires before any writer
// exists, and dump() passes the file through read_file and read_vcd into a Dump. The parser checks
// the format as it goes, so each test that calls dump() also checks syntax, unique ids and rising
// time lines. Tests mostly close the writer's scope before reading; the flush test reads while it
// is still open.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a viewer sees: declared wires, initial values, and timed changes.
struct Dump {
  std::string timescale;
  std::map<std::string, std::string> name_of;  // id -> wire name
  std::vector<std::string> order;              // names in declaration order
  std::map<std::string, char> initial;         // name -> value in $dumpvars
  // Kept in file order, so of several changes at one time the last is the level that remains.
  std::vector<std::tuple<std::uint64_t, std::string, char>> changes;
  // Every time line, including those with no change after them, such as the end mark.
  std::vector<std::uint64_t> stamps;
};

// Reads line by line in two states: declarations until $enddefinitions, then time lines and
// values. Format faults are reported with EXPECT, so parsing goes on and one run can show several
// of them.
Dump read_vcd(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::string line;
  bool defs = true, dumpvars = false;
  std::uint64_t now = 0;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::vector<std::string> tok;
    for (std::string t; w >> t;) tok.push_back(t);
    if (tok.empty()) continue;
    if (defs) {
      if (tok[0] == "$timescale") d.timescale = tok.at(1) + " " + tok.at(2);
      if (tok[0] == "$var") {
        EXPECT_EQ(tok.size(), 6u) << line;
        EXPECT_EQ(tok[1], "wire");
        EXPECT_EQ(tok[2], "1");
        EXPECT_EQ(tok[5], "$end");
        EXPECT_TRUE(d.name_of.emplace(tok[3], tok[4]).second) << "duplicate id " << tok[3];
        d.order.push_back(tok[4]);
      }
      if (tok[0] == "$enddefinitions") defs = false;
      continue;
    }
    if (tok[0] == "$dumpvars") {
      dumpvars = true;
      continue;
    }
    if (tok[0] == "$end") {
      dumpvars = false;
      continue;
    }
    if (tok[0][0] == '#') {
      const std::uint64_t t = std::stoull(tok[0].substr(1));
      if (!d.stamps.empty()) {
        // Equality fails too: two changes in the same unit have to share one time line.
        EXPECT_GT(t, d.stamps.back()) << "time lines must strictly increase";
      }
      // Also moves the current time, which the value lines that follow are filed under.
      d.stamps.push_back(now = t);
      continue;
    }
    // The value and the id are written together: "1!" is level 1 for the wire with id "!".
    const char v = tok[0][0];
    EXPECT_NE(std::string("01z").find(v), std::string::npos) << line;
    const std::string id = tok[0].substr(1);
    EXPECT_TRUE(d.name_of.contains(id)) << "undeclared id in " << line;
    // Values inside $dumpvars are the starting state and carry no time; later ones are timed
    // changes.
    if (dumpvars)
      d.initial[d.name_of[id]] = v;
    else
      d.changes.emplace_back(now, d.name_of[id], v);
  }
  EXPECT_FALSE(defs) << "no $enddefinitions";
  return d;
}

// The tests create their writers as locals, so each writer is destroyed before the signals member
// it listens to.
class VcdRun : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("vcd_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".vcd");
    // The order of these calls is the declaration order the tests expect, and the three starting
    // levels cover '0', 'z' and '1'.
    gate = signals.add("Gate01", Level::Low);
    com = signals.add("LED_COM", Level::Z);
    tx = signals.add("USART1_TX", Level::High);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }
  Dump dump() const { return read_vcd(read_file(path_)); }

  Signals signals;
  SignalId gate{}, com{}, tx{};

 private:
  std::filesystem::path path_;
};

TEST_F(VcdRun, HeaderInitialValuesAndChangesReadBack) {
  {
    VcdWriter vcd(path(), signals);
    signals.set(gate, Level::High, from_ns(1000));
    signals.set(com, Level::High, from_ns(1000));  // same nanosecond: one time line
    signals.set(com, Level::Z, from_ns(2500));
    signals.set(tx, Level::High, from_ns(3000));  // unchanged: nothing written
    // 68 s is past the 4.29 s that a 32-bit nanosecond count can hold, so a truncated time would
    // show up here.
    signals.set(tx, Level::Low, from_ns(68'000'000'000ull));
    vcd.finish(from_ns(70'000'000'000ull));
  }
  const Dump d = dump();
  EXPECT_EQ(d.timescale, "1 ns");
  EXPECT_EQ(d.order, (std::vector<std::string>{"Gate01", "LED_COM", "USART1_TX"}));
  EXPECT_EQ(d.initial,
            (std::map<std::string, char>{{"Gate01", '0'}, {"LED_COM", 'z'}, {"USART1_TX", '1'}}));
  using C = std::tuple<std::uint64_t, std::string, char>;
  EXPECT_EQ(d.changes, (std::vector<C>{{1000, "Gate01", '1'},
                                       {1000, "LED_COM", '1'},
                                       {2500, "LED_COM", 'z'},
                                       {68'000'000'000ull, "USART1_TX", '0'}}));
  // #0 for the dump, one per distinct change time, and the end of the run.
  EXPECT_EQ(d.stamps,
            (std::vector<std::uint64_t>{0, 1000, 2500, 68'000'000'000ull, 70'000'000'000ull}));
}

TEST_F(VcdRun, StartsAtTheAttachTimeAndFoldsSubNanosecondSteps) {
  signals.set(gate, Level::High, from_ns(10));  // before the writer: part of its initial state
  {
    // The first time line is the start time given here, 500, instead of 0.
    VcdWriter vcd(path(), signals, from_ns(500));
    signals.set(gate, Level::Low, from_ns(800));
    signals.set(gate, Level::High, from_ns(800) + 1);  // 1 tick later, same nanosecond
    vcd.finish(from_ns(800) + 2);                      // no later time to mark
  }
  const Dump d = dump();
  EXPECT_EQ(d.initial.at("Gate01"), '1');
  EXPECT_EQ(d.stamps, (std::vector<std::uint64_t>{500, 800}));
  // Both changes at 800 are written under the one time line; neither is dropped for sharing its
  // nanosecond.
  ASSERT_EQ(d.changes.size(), 2u);
  EXPECT_EQ(std::get<2>(d.changes.back()), '1');  // the viewer ends on the last level
}

// Times are divided by the unit and the remainder dropped: with 100 ns, 5 becomes 0, 1234 and 1299
// both become 12, 99 999 becomes 999 and 250 000 becomes 2500. Merging time lines must not merge
// changes, so each case still expects three.
TEST_F(VcdRun, CoarserTimescalesRoundDownToTheirUnit) {
  struct Case {
    unsigned unit_ns;
    const char* header;
    std::vector<std::uint64_t> stamps;
  };
  // Changes at 1 234 ns, 1 299 ns and 99 999 ns after a start at 5 ns; the end at 250 us.
  const Case cases[] = {
      {1, "1 ns", {5, 1234, 1299, 99'999, 250'000}},
      {10, "10 ns", {0, 123, 129, 9'999, 25'000}},
      {100, "100 ns", {0, 12, 999, 2'500}},  // 1 234 and 1 299 share unit 12
      {1000, "1 us", {0, 1, 99, 250}},
  };
  for (const Case& c : cases) {
    {
      VcdWriter vcd(path(), signals, from_ns(5), "board", c.unit_ns);
      signals.set(gate, Level::High, from_ns(1234));
      signals.set(gate, Level::Low, from_ns(1299));
      signals.set(com, Level::High, from_ns(99'999));
      vcd.finish(from_ns(250'000));
    }
    const Dump d = dump();
    EXPECT_EQ(d.timescale, c.header);
    EXPECT_EQ(d.stamps, c.stamps) << c.header;
    ASSERT_EQ(d.changes.size(), 3u) << c.header;
    signals.set(gate, Level::Low, 0);
    // Back to the fixture's level for the next case; left High, the next set of com would be no
    // change and its time line would be missing. The writer is gone by now, so going back to time
    // 0 reaches no file.
    signals.set(com, Level::Z, 0);
  }
  EXPECT_THROW(VcdWriter(path(), signals, 0, "board", 3), std::invalid_argument);
}

TEST_F(VcdRun, OutlivedWriterStopsListening) {
  {
    VcdWriter vcd(path(), signals);
    signals.set(gate, Level::High, from_ns(5));
  }  // destroyed without finish(): the file is still complete up to here
  signals.set(gate, Level::Low, from_ns(9));  // must not touch the dead writer
  signals.add("Late", Level::Low);
  const Dump d = dump();
  EXPECT_EQ(d.changes.size(), 1u);
}

// A flush marks the given time so that the file can be read as it stands, and recording then
// continues from there. The change at 400 falls under the mark already written, and the flush at
// 900 finds its time line present, so neither time appears twice.
TEST_F(VcdRun, FlushLeavesAWholeWaveformUpToNowAndKeepsRecording) {
  VcdWriter vcd(path(), signals);
  signals.set(gate, Level::High, from_ns(100));
  vcd.flush(from_ns(400));
  {
    const Dump d = dump();  // read while the writer is still open
    EXPECT_EQ(d.stamps, (std::vector<std::uint64_t>{0, 100, 400}));
    EXPECT_EQ(d.changes.size(), 1u);
  }
  signals.set(gate, Level::Low, from_ns(400));  // the flushed nanosecond: no second time line
  signals.set(com, Level::High, from_ns(900));
  vcd.flush(from_ns(900));
  vcd.finish(from_ns(1000));
  const Dump d = dump();
  EXPECT_EQ(d.stamps, (std::vector<std::uint64_t>{0, 100, 400, 900, 1000}));
  using C = std::tuple<std::uint64_t, std::string, char>;
  EXPECT_EQ(d.changes,
            (std::vector<C>{{100, "Gate01", '1'}, {400, "Gate01", '0'}, {900, "LED_COM", '1'}}));
}

// The writer's wire list is fixed when it is built: the late wire gets neither a declaration nor a
// change line.
TEST_F(VcdRun, WiresAddedLaterAreIgnored) {
  VcdWriter vcd(path(), signals);
  const SignalId late = signals.add("Late", Level::Low);
  signals.set(late, Level::High, from_ns(5));
  signals.set(gate, Level::High, from_ns(6));
  vcd.finish(from_ns(7));
  const Dump d = dump();
  EXPECT_EQ(d.order.size(), 3u);
  EXPECT_EQ(d.changes.size(), 1u);
}

TEST(Vcd, IdentifiersAreUniquePrintableWords) {
  std::set<std::string> seen;
  // '!' to '~' is 94 characters, giving 94 + 8836 = 8930 ids of one or two characters, so 20000
  // reaches into longer ones.
  for (std::size_t n = 0; n < 20000; ++n) {
    const std::string id = VcdWriter::identifier(n);
    for (char c : id) ASSERT_TRUE(c >= '!' && c <= '~') << n;
    ASSERT_TRUE(seen.insert(id).second) << "identifier repeats at " << n;
  }
  EXPECT_EQ(VcdWriter::identifier(0), "!");
}

// The error comes from the constructor, before any change is recorded, and has to name the path.
TEST(Vcd, UnwritablePathIsAnError) {
  Signals s;
  try {
    VcdWriter vcd("/nonexistent-dir/x.vcd", s);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.vcd"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sim::trace
