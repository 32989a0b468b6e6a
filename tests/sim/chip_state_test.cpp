// The whole chip as data: a chip loaded from a save (scheduler, memories, core, SCS, every
// device and the handler watch) runs on exactly as the saved one; a damaged state is refused
// by section and leaves the chip as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "machine.h"

namespace {

using sim::Chip;
using sim::Time;

std::vector<std::uint8_t> state_of(const Chip& c) {
  sim::StateWriter w;
  c.save(w);
  return w.take();
}

void load_into(Chip& c, const std::vector<std::uint8_t>& bytes) {
  sim::StateReader r(bytes);
  c.load(r);
  EXPECT_TRUE(r.at_end());
}

std::vector<std::string> firmware_images() {
  const std::string dir = FIRMWARE_BUILD_DIR;
  return {dir + "/starter.elf", dir + "/firmware.elf"};
}

// A chip with its images loaded, `setup` applied (fault settings) and reset.
struct Board {
  Chip chip;
  explicit Board(const std::vector<std::string>& images,
                 const std::function<void(Chip&)>& setup = {}) {
    chip.load(images);
    if (setup) setup(chip);
    chip.reset();
  }
};

// The two chips are the same machine: same counts, registers and saved bytes.
void expect_same(const Chip& a, const Chip& b, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a.now(), b.now());
  EXPECT_EQ(a.cpu().cycles(), b.cpu().cycles());
  EXPECT_EQ(a.cpu().instructions(), b.cpu().instructions());
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(a.cpu().reg(i), b.cpu().reg(i)) << "r" << i;
  EXPECT_EQ(a.cpu().xpsr(), b.cpu().xpsr());
  EXPECT_EQ(a.stopped(), b.stopped());
  EXPECT_TRUE(state_of(a) == state_of(b)) << "saved states differ";
}

// Drives PA10 (USART1 RX, idle high) with a frame of `byte` from `start`: the levels and
// their times, applied to every chip in step.
std::vector<std::pair<Time, bool>> rx_frame(Time start, std::uint8_t byte) {
  constexpr Time kBit = sim::kTicksPerSecond / 16667;
  std::vector<std::pair<Time, bool>> levels;
  const unsigned frame = (1u << 9) | (unsigned{byte} << 1);
  for (unsigned i = 0; i <= 10; ++i)
    levels.push_back({start + i * kBit, i == 10 || ((frame >> i) & 1)});
  return levels;
}

// Runs `c` to `t`, applying the line levels due on the way.
void run_with_line(Chip& c, Time t, const std::vector<std::pair<Time, bool>>& line) {
  for (const auto& [when, high] : line) {
    if (when <= c.now() || when > t) continue;
    c.run_until(when);
    c.peripherals()
        .gpio(sim::Port::A)
        .set_external(10, high ? sim::External::DrivenHigh : sim::External::DrivenLow);
  }
  c.run_until(t);
}

struct Scenario {
  const char* name;
  std::vector<std::string> images;
  std::vector<Time> saves;  // times at which a copy is loaded from a save
  Time piece;               // both then run this long, twice
  Time rx_at = 0;           // a byte arrives on PA10 from here (0: none)
  // Fault settings of the saved chip only: the loaded one gets them from the state.
  std::function<void(Chip&)> setup = {};
  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

class ChipState : public ::testing::TestWithParam<Scenario> {};

TEST_P(ChipState, LoadedChipRunsOnAsTheSavedOne) {
  const Scenario& s = GetParam();
  const auto line = s.rx_at ? rx_frame(s.rx_at, 0x5A) : std::vector<std::pair<Time, bool>>{};
  Board a(s.images, s.setup);
  for (const Time t : s.saves) {
    run_with_line(a.chip, t, line);
    const std::vector<std::uint8_t> saved = state_of(a.chip);
    EXPECT_LT(saved.size(), 256u * 1024) << "state size";
    Board b(s.images);
    load_into(b.chip, saved);
    expect_same(a.chip, b.chip, "just loaded at " + std::to_string(t));
    for (int i = 1; i <= 2; ++i) {
      const Time end = t + i * s.piece;
      run_with_line(a.chip, end, line);
      run_with_line(b.chip, end, line);
      expect_same(a.chip, b.chip,
                  "loaded at " + std::to_string(t) + ", run to " + std::to_string(end));
    }
  }
}

constexpr Time kUs = sim::kTicksPerUs, kMs = sim::kTicksPerMs;

INSTANTIATE_TEST_SUITE_P(
    Chip, ChipState,
    ::testing::Values(
        // Clock bring-up (PLL locking), the gate walk on TIM6, the LED scan, the heartbeat in
        // flight (its start bit about 790 ms in) and a byte received mid-frame.
        Scenario{"firmware",
                 firmware_images(),
                 {3 * kUs, 40 * kUs, 150 * kUs, 2 * kMs, 97 * kMs, 300 * kMs, 790 * kMs,
                  790'300 * kUs, 791 * kMs, 1000 * kMs, 1000'250 * kUs, 1200 * kMs},
                 333 * kUs,
                 1000 * kMs},
        Scenario{"firmware_pll_never_locks",
                 firmware_images(),
                 {150 * kUs, 3 * kMs, 500 * kMs},
                 2 * kMs,
                 0,
                 [](Chip& c) { c.peripherals().set_pll_never_locks(true); }},
        Scenario{"firmware_pll_left_running",
                 firmware_images(),
                 {5 * kUs, 300 * kMs},
                 2 * kMs,
                 0,
                 [](Chip& c) {
                   EXPECT_TRUE(c.peripherals().preset_pll_running(sim::PllSource::HsiDiv2, 8, 1));
                 }},
        // The watchdog running out and the boot after its reset.
        Scenario{"iwdg",
                 {simtest::image_path("iwdg")},
                 {10 * kUs, 5 * kMs, 9990 * kUs, 10'100 * kUs, 20 * kMs},
                 1 * kMs},
        Scenario{"exti", {simtest::image_path("exti")}, {1 * kUs, 30 * kUs, 1 * kMs}, 50 * kUs},
        Scenario{"crc", {simtest::image_path("crc")}, {1 * kUs, 5 * kUs}, 20 * kUs},
        // A handler that never returns: the watch's SRAM copy and its quiet window.
        Scenario{"stuck", {simtest::image_path("stuck_1")}, {5 * kMs, 15 * kMs, 25 * kMs}, 3 * kMs},
        Scenario{"cprog", {simtest::image_path("cprog")}, {10 * kUs, 200 * kUs}, 100 * kUs}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChipStateLoad, TruncatedStateIsRefusedAndChangesNothing) {
  Board a(firmware_images());
  a.chip.run_until(791 * kMs);  // the heartbeat in flight
  const std::vector<std::uint8_t> full = state_of(a.chip);
  Board b({simtest::image_path("cprog")});
  b.chip.run_cycles(1000);
  const std::vector<std::uint8_t> before = state_of(b.chip);
  for (std::size_t n = 0; n < full.size(); n += n < 600 ? 1 : 61) {
    sim::StateReader r(std::span(full.data(), n));
    EXPECT_THROW(b.chip.load(r), sim::StateError) << "cut to " << n << " of " << full.size();
    ASSERT_TRUE(state_of(b.chip) == before) << "a refused load changed the chip (" << n << ")";
  }
  // Trailing bytes past the chip's section are not read: the caller checks at_end().
  load_into(b.chip, full);
  expect_same(a.chip, b.chip, "after the refused loads");
}

// A damaged value, found as the first byte in which a save differs from one with the field
// changed through the chip's interface, then flipped to a value out of range.
struct Damage {
  const char* what;
  std::function<void(Chip&)> change;
  std::uint8_t flip;
  const char* section;
  const char* error;
  friend void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }
};

class ChipStateDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(ChipStateDamage, OutOfRangeValueIsRefusedByName) {
  const Damage& d = GetParam();
  Board m({simtest::image_path("cprog")});
  const std::vector<std::uint8_t> base = state_of(m.chip);
  d.change(m.chip);
  const std::vector<std::uint8_t> changed = state_of(m.chip);
  ASSERT_EQ(base.size(), changed.size());
  const auto at = static_cast<std::size_t>(
      std::mismatch(base.begin(), base.end(), changed.begin()).first - base.begin());
  ASSERT_LT(at, base.size());
  std::vector<std::uint8_t> damaged = changed;
  damaged[at] ^= d.flip;
  Board other({simtest::image_path("cprog")});
  other.chip.run_cycles(200);
  const std::vector<std::uint8_t> before = state_of(other.chip);
  sim::StateReader r(damaged);
  try {
    other.chip.load(r);
    FAIL() << "a damaged state was loaded";
  } catch (const sim::StateError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(std::string("section '") + d.section + "'"), std::string::npos) << msg;
    EXPECT_NE(msg.find(d.error), std::string::npos) << msg;
  }
  EXPECT_TRUE(state_of(other.chip) == before) << "a refused load changed the chip";
}

INSTANTIATE_TEST_SUITE_P(
    Chip, ChipStateDamage,
    ::testing::Values(
        Damage{"pin_drive",
               [](Chip& c) {
                 c.peripherals().gpio(sim::Port::C).set_external(13, sim::External::DrivenHigh);
               },
               0x04, "GPIOC", "out of range"},
        Damage{"reserved_register_bits",
               [](Chip& c) { c.peripherals().flash().write(0, 0x11, 4); },  // ACR: prefetch
               0x80, "FLASH", "ACR has reserved bits set"},
        Damage{"fault_setting_not_boolean",
               [](Chip& c) { c.peripherals().set_pll_never_locks(true); }, 0x02, "RCC",
               "neither 0 nor 1"}),
    [](const auto& info) { return std::string(info.param.what); });

// The span of the section `name` (its contents) inside `bytes`, found by its header.
std::pair<std::size_t, std::size_t> section_span(const std::vector<std::uint8_t>& bytes,
                                                 const std::string& name) {
  std::vector<std::uint8_t> header(8);
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(name.size() >> (8 * i));
  header.insert(header.end(), name.begin(), name.end());
  const auto at = std::search(bytes.begin(), bytes.end(), header.begin(), header.end());
  EXPECT_NE(at, bytes.end()) << name;
  const std::size_t body = static_cast<std::size_t>(at - bytes.begin()) + header.size() + 4 + 8;
  std::uint64_t len = 0;
  for (int i = 0; i < 8; ++i) len |= std::uint64_t{bytes[body - 8 + i]} << (8 * i);
  return {body, body + len};
}

// Any byte of the devices' state damaged: refused with a StateError, or loaded as it is (the
// chip saves the same bytes back). The sanitizers watch the loads.
TEST(ChipStateLoad, EveryDamagedDeviceByteIsRefusedOrLoadedAsItIs) {
  Board a(firmware_images());
  a.chip.run_until(1000'250 * kUs);  // a byte being received, the TX line driven
  const std::vector<std::uint8_t> full = state_of(a.chip);
  const auto [from, to] = section_span(full, "peripherals");
  ASSERT_LT(from, to);
  int refused = 0;
  Board b(firmware_images());
  for (std::size_t at = from; at < to; ++at) {
    for (const std::uint8_t flip : {0x01, 0x80}) {
      std::vector<std::uint8_t> damaged = full;
      damaged[at] ^= flip;
      sim::StateReader r(damaged);
      try {
        b.chip.load(r);
      } catch (const sim::StateError&) {
        ++refused;
        continue;
      }
      ASSERT_TRUE(state_of(b.chip) == damaged) << "byte " << at << " flipped by " << int{flip};
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(ChipStateLoad, OtherLayoutVersionIsRefused) {
  Board a({simtest::image_path("cprog")});
  std::vector<std::uint8_t> bytes = state_of(a.chip);
  bytes[8 + 4] = 9;  // after the name "chip" and its length: the layout version
  sim::StateReader r(bytes);
  try {
    a.chip.load(r);
    FAIL() << "a state of another layout was loaded";
  } catch (const sim::StateError& e) {
    EXPECT_NE(std::string(e.what()).find("section 'chip': layout version 9"), std::string::npos)
        << e.what();
  }
}

}  // namespace
