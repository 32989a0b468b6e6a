// The core's state as data: a core loaded from a save runs on exactly as the saved one, and a
// damaged state is refused by name with the core left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "machine.h"

namespace {

using simtest::Machine;

// What a core's future depends on besides the images: scheduler, core and SRAM.
struct Saved {
  std::vector<std::uint8_t> state, sram;
};

Saved save(Machine& m) {
  sim::StateWriter w;
  m.sched.save(w);
  m.cpu.save(w);
  return {w.take(), {m.bus.sram().begin(), m.bus.sram().end()}};
}

void restore(Machine& m, const Saved& s) {
  sim::StateReader r(s.state);
  m.sched.load(r);
  m.cpu.load(r);
  ASSERT_TRUE(r.at_end());
  std::copy(s.sram.begin(), s.sram.end(), m.bus.sram().begin());
}

std::vector<std::uint8_t> core_bytes(const sim::Cpu& cpu) {
  sim::StateWriter w;
  cpu.save(w);
  return w.take();
}

// A loop that stores the value already there (idle only by comparing SRAM) in thread mode.
void load_store_loop(Machine& m) {
  const std::uint32_t vectors[2] = {0x20001000, 0x08000101};
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vectors), sizeof vectors});
  // ldr r0, =0x20000800 (via movs/lsls); loop: movs r2, #7; str r2, [r0, #4]; b loop
  const std::uint16_t code[] = {0x2001, 0x0740, 0x2101, 0x02C9, 0x1840, 0x2207, 0x6042, 0xE7FC};
  m.bus.load(0x08000100, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
}

struct Scenario {
  const char* name;
  const char* image;  // empty: the store loop
  std::function<void(Machine&)> start;
  std::vector<std::uint64_t> cuts;  // cycles run before the save
  std::uint64_t piece;              // then both run in pieces of this many cycles
  int pieces;
  bool idles = false;  // the run skips idle iterations (the check that it did)
  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

std::vector<std::uint64_t> every_cycle(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

class CpuState : public ::testing::TestWithParam<Scenario> {};

TEST_P(CpuState, LoadedCoreRunsOnAsTheSavedOne) {
  const Scenario& sc = GetParam();
  auto make = [&] {
    auto m = std::make_unique<Machine>(sc.image);
    if (!*sc.image) load_store_loop(*m);
    return m;
  };
  for (const std::uint64_t cut : sc.cuts) {
    SCOPED_TRACE("saved after " + std::to_string(cut) + " cycles");
    auto a = make();
    sc.start(*a);
    a->chip.run_cycles(cut);
    const Saved saved = save(*a);
    auto b = make();
    restore(*b, saved);
    if (HasFatalFailure()) return;
    EXPECT_EQ(core_bytes(b->cpu), core_bytes(a->cpu)) << "the loaded core saves the same bytes";
    for (int i = 0; i < sc.pieces; ++i) {
      a->chip.run_cycles(sc.piece);
      b->chip.run_cycles(sc.piece);
    }
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(b->cpu.reg(i), a->cpu.reg(i)) << "r" << i;
    EXPECT_EQ(b->cpu.xpsr(), a->cpu.xpsr());
    EXPECT_EQ(b->cpu.msp(), a->cpu.msp());
    EXPECT_EQ(b->cpu.psp(), a->cpu.psp());
    EXPECT_EQ(b->cpu.cycles(), a->cpu.cycles());
    EXPECT_EQ(b->cpu.instructions(), a->cpu.instructions());
    EXPECT_EQ(b->cpu.skipped_cycles(), a->cpu.skipped_cycles());
    EXPECT_EQ(b->cpu.stop(), a->cpu.stop());
    if (sc.idles) {
      EXPECT_GT(a->cpu.skipped_cycles(), a->cpu.cycles() / 2);
    }
    EXPECT_EQ(save(*b).state, save(*a).state) << "identical saved bytes after the same run";
    EXPECT_EQ(save(*b).sram, save(*a).sram);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, CpuState,
    ::testing::Values(
        // The compiled workload: calls, loads and stores, loops; to its BKPT.
        Scenario{"compiled_workload",
                 "cprog",
                 [](Machine& m) { m.chip.reset(); },
                 {0, 1, 2, 3, 100, 4321, 30001},
                 7777,
                 200},
        // Exceptions pended together, nested and chained: a cut at every cycle falls inside
        // entries, returns and tail-chains.
        Scenario{"nested_and_chained", "chain", [](Machine& m) { m.start_at("sc_nested"); },
                 every_cycle(150), 3, 80},
        Scenario{"pended_with_primask", "chain", [](Machine& m) { m.start_at("sc_chain"); },
                 every_cycle(90), 5, 30},
        // Thread mode on PSP, SVC and PendSV switching tasks.
        Scenario{"process_stack", "psp", [](Machine& m) { m.chip.reset(); }, every_cycle(200), 7,
                 40},
        // An idle loop proven by its SRAM copy: the resumed run skips the same cycles.
        Scenario{"idle_store_loop",
                 "",
                 [](Machine& m) { m.chip.reset(); },
                 {5, 16000, 16390, 16400, 20000, 100001},
                 33337,
                 20,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CpuStateLoad, TruncatedStateIsRefusedAndChangesNothing) {
  Machine a{"chain"};
  a.start_at("sc_nested");
  a.chip.run_cycles(40);  // inside the handlers: pending, active and priorities set
  const std::vector<std::uint8_t> full = core_bytes(a.cpu);
  Machine b{"cprog"};
  b.chip.reset();
  b.chip.run_cycles(1000);
  const std::vector<std::uint8_t> before = core_bytes(b.cpu);
  for (std::size_t n = 0; n < full.size(); ++n) {
    sim::StateReader r(std::span(full.data(), n));
    try {
      b.cpu.load(r);
      ADD_FAILURE() << "a state cut to " << n << " of " << full.size() << " bytes was loaded";
    } catch (const sim::StateError& e) {
      EXPECT_NE(std::string(e.what()).find("'cpu'"), std::string::npos) << e.what();
    }
    ASSERT_EQ(core_bytes(b.cpu), before) << "a refused load changed the core (" << n << " bytes)";
  }
}

// Each damaged value is found by saving a core twice, once with that field changed.
struct Damage {
  const char* what;
  std::function<void(sim::Cpu&)> change;  // makes the field's bytes the first to differ
  std::uint8_t flip;                      // bits flipped in the changed state's byte there
  const char* error;
  friend void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }
};

class CpuStateDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(CpuStateDamage, OutOfRangeValueIsRefusedByName) {
  const Damage& d = GetParam();
  Machine m{"cprog"};
  m.chip.reset();
  m.chip.run_cycles(500);
  m.cpu.set_primask(false);  // the look at the next boundary is then due in both saves
  const std::vector<std::uint8_t> base = core_bytes(m.cpu);
  Machine other{"cprog"};
  {
    sim::StateReader r(base);
    other.cpu.load(r);
  }
  d.change(other.cpu);
  const std::vector<std::uint8_t> changed = core_bytes(other.cpu);
  const auto at = std::mismatch(base.begin(), base.end(), changed.begin()).first - base.begin();
  ASSERT_LT(static_cast<std::size_t>(at), base.size());
  std::vector<std::uint8_t> damaged = changed;
  damaged[static_cast<std::size_t>(at)] ^= d.flip;
  sim::StateReader r(damaged);
  try {
    other.cpu.load(r);
    FAIL() << "a damaged state was loaded";
  } catch (const sim::StateError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("section 'cpu'"), std::string::npos) << msg;
    EXPECT_NE(msg.find(d.error), std::string::npos) << msg;
  }
  EXPECT_EQ(core_bytes(other.cpu), changed) << "a refused load changed the core";
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, CpuStateDamage,
    ::testing::Values(
        Damage{"odd_pc", [](sim::Cpu& c) { c.set_reg(15, c.pc() ^ 2); }, 0x01, "is odd"},
        Damage{"unaligned_sp", [](sim::Cpu& c) { c.set_reg(13, c.sp() ^ 4); }, 0x02,
               "not word-aligned"},
        Damage{"flag_not_boolean", [](sim::Cpu& c) { c.set_primask(true); }, 0x03,
               "neither 0 nor 1"},
        Damage{"pending_thread_mode", [](sim::Cpu& c) { c.set_pending(1); }, 0x01,
               "pending or active bits"},
        Damage{"priority_low_bits", [](sim::Cpu& c) { c.set_priority(sim::kExcPendSv, 0x40); },
               0x01, "priority 65 of exception 14"},
        Damage{"scr_reserved_bits", [](sim::Cpu& c) { c.set_scr(0x10); }, 0x01, "SCR"},
        Damage{"stop_reason", [](sim::Cpu& c) { c.request_stop(sim::Stop::exit, ""); }, 0x70,
               "out of range"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
