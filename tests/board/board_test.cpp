// Board model: signal set, gate pin map, LED conduction and the shown state per scan slot.
#include "board/board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

using Port = Board::Port;

// A board plus the chip side the firmware would drive: output latches and modes per port,
// reported to the board pin by pin when a pin's level or drive changes, as the GPIO model
// does, and port C's latch after each write.
class BoardFixture : public ::testing::Test {
 protected:
  Signals signals;
  std::vector<BoardEvent> events;
  Board board{signals, [this](const BoardEvent& e) { events.push_back(e); }};
  Time now = 0;

  std::uint32_t latch[4] = {};
  std::uint32_t out[4] = {};  // pins in output mode

  void report(Port p, unsigned pin) {
    const unsigned i = static_cast<unsigned>(p);
    Board::Pin s;
    s.driven = (out[i] >> pin) & 1;
    if (s.driven)
      s.level = (latch[i] >> pin) & 1 ? Level::High : Level::Low;
    else if (p == Port::C && (pin == 13 || pin == 14))
      s.level = Level::High;  // pull-up
    else
      s.level = Level::Z;
    board.pin_changed(p, pin, s, now);
  }
  // Writes a set/reset word: set wins, pins report in ascending order as they change.
  void bsrr(Port p, std::uint32_t word) {
    const unsigned i = static_cast<unsigned>(p);
    const std::uint32_t before = latch[i];
    latch[i] = (latch[i] & ~(word >> 16)) | (word & 0xFFFF);
    for (unsigned pin = 0; pin < 16; ++pin)
      if (((before ^ latch[i]) >> pin) & 1 && ((out[i] >> pin) & 1)) report(p, pin);
    if (p == Port::C) board.port_c_latch(static_cast<std::uint16_t>(latch[i]), now);
  }
  void set_outputs(Port p, std::uint32_t mask) {
    const unsigned i = static_cast<unsigned>(p);
    const std::uint32_t before = out[i];
    out[i] = mask;
    for (unsigned pin = 0; pin < 16; ++pin)
      if (((before ^ mask) >> pin) & 1) report(p, pin);
  }

  // One scan tick as the firmware's callback performs it: release PC13-15, latch in phases 0
  // and 2, then let the phase's LED conduct if `lit`.
  void tick(int phase, bool lit) {
    set_outputs(Port::C, out[2] & 0x1FFF);
    if (phase == 0) bsrr(Port::C, 0x60008000);
    if (phase == 2) bsrr(Port::C, 0x80006000);
    if (lit) set_outputs(Port::C, out[2] | (phase == 0 || phase == 2 ? 0xC000u : 0xA000u));
  }
  Level level(const char* name) { return signals.value(*signals.find(name)); }
};

TEST_F(BoardFixture, DefinesItsSignalsInTheFixedOrder) {
  std::vector<std::string> want;
  for (int g = 1; g <= 32; ++g) want.push_back((g < 10 ? "Gate0" : "Gate") + std::to_string(g));
  for (const char* n : {"LED_1__3_", "LED_2__4_", "LED_COM", "LED_Ar", "LED_Noise", "LED_RTxD",
                        "LED_Cd", "USART1_TX", "USART1_RX"})
    want.push_back(n);
  ASSERT_EQ(signals.size(), want.size());
  for (SignalId id = 0; id < signals.size(); ++id) EXPECT_EQ(signals.name(id), want[id]) << id;
}

// The port words that the gate register produces for a pattern (worked values of the gate
// output routine) must light exactly that pattern's gates on the board.
TEST_F(BoardFixture, GatePinsFollowTheOutputRegisterWords) {
  struct Case {
    std::uint32_t out_reg, a, b, f;
  };
  const Case cases[] = {
      {0x00000001, 0x99FE0001, 0xFFFF0000, 0x00C30000},
      {0x00010000, 0x99FF0000, 0xFFFF0000, 0x00C20001},
      {0x00020000, 0x19FF8000, 0xFFFF0000, 0x00C30000},
      {0x00800000, 0x99FF0000, 0xFFFF0000, 0x00C10002},
      {0x80000000, 0x99FF0000, 0xFF7F0080, 0x00C30000},
      {0xFFFFFFFF, 0x000099FF, 0x0000FFFF, 0x000000C3},
      {0xA5A5A5A5, 0x985A01A5, 0x5A5AA5A5, 0x00800043},
      {0x00000000, 0x99FF0000, 0xFFFF0000, 0x00C30000},
  };
  set_outputs(Port::A, 0x99FF);
  set_outputs(Port::B, 0xFFFF);
  set_outputs(Port::F, 0x00C3);
  for (const Case& c : cases) {
    bsrr(Port::A, c.a);
    bsrr(Port::B, c.b);
    bsrr(Port::F, c.f);
    EXPECT_EQ(board.gates(), c.out_reg) << std::hex << c.out_reg;
    for (int g = 1; g <= 32; ++g) {
      const char* name = signals.name(g - 1).c_str();
      EXPECT_EQ(level(name), (c.out_reg >> (g - 1)) & 1 ? Level::High : Level::Low) << name;
    }
  }
  // Pins that carry no gate never touch the gate word.
  for (auto [p, pin] : {std::pair{Port::A, 9u},
                        {Port::A, 10u},
                        {Port::A, 13u},
                        {Port::A, 14u},
                        {Port::F, 2u},
                        {Port::C, 0u}})
    EXPECT_EQ(Board::gate_on(p, pin), 0) << int(p) << pin;
}

TEST_F(BoardFixture, CountsGateStepsAndReportsEachGateEdge) {
  set_outputs(Port::A, 0x99FF);
  set_outputs(Port::B, 0xFFFF);
  set_outputs(Port::F, 0x00C3);
  events.clear();
  // Gate17 (PF0) to Gate18 (PA15): port A is written first, so both are high for a moment.
  bsrr(Port::F, 0x00000001);
  now = 10;
  bsrr(Port::A, 0x00008000);
  now = 11;
  bsrr(Port::F, 0x00010000);
  EXPECT_EQ(board.gate_steps(), 2u);
  EXPECT_EQ(board.gates(), 1u << 17);
  ASSERT_EQ(events.size(), 3u);
  const std::pair<const char*, int> want[] = {{"Gate17", 1}, {"Gate18", 1}, {"Gate17", 0}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, BoardEvent::Kind::Gate);
    EXPECT_EQ(events[i].name, want[i].first);
    EXPECT_EQ(events[i].value, want[i].second);
  }
  EXPECT_EQ(events[1].time, 10u);
}

// Every combination of drives on the three lines lights at most the LED whose anode drives
// high and whose cathode drives low.
TEST_F(BoardFixture, AnLedConductsOnlyBetweenItsDrivenPair) {
  // Anode, cathode among PC13..PC15 (as bit 13..15), per LED in slot order.
  const unsigned anode[4] = {15, 15, 14, 13}, cathode[4] = {14, 13, 15, 15};
  for (std::uint32_t outs = 0; outs < 8; ++outs) {
    for (std::uint32_t highs = 0; highs < 8; ++highs) {
      set_outputs(Port::C, outs << 13);
      bsrr(Port::C, (highs << 13) | ((~highs & 7u) << 29));
      for (int l = 0; l < 4; ++l) {
        const bool a_high = ((outs & highs) >> (anode[l] - 13)) & 1;
        const bool c_low = ((outs & ~highs) >> (cathode[l] - 13)) & 1;
        EXPECT_EQ(board.led_conducting(l), a_high && c_low)
            << l << " outs " << outs << " highs " << highs;
        EXPECT_EQ(level(Board::kLedNames[l]), a_high && c_low ? Level::High : Level::Low);
      }
    }
  }
  set_outputs(Port::C, 0);
  // Released lines: PC13/PC14 rest on their pull-ups, PC15 floats.
  EXPECT_EQ(level("LED_1__3_"), Level::High);
  EXPECT_EQ(level("LED_2__4_"), Level::High);
  EXPECT_EQ(level("LED_COM"), Level::Z);
}

// Shown state per slot: a Led event for each change from the LED's previous slot, lit ones
// when the LED comes on, dark ones once the scan has moved past the dark slot.
TEST_F(BoardFixture, ReportsShownStateChangesPerScanSlot) {
  set_outputs(Port::C, 0xE000);  // as the pin set-up leaves them: outputs driving low
  // Lit flags per cycle, slots Ar, Noise, RTxD, Cd.
  const bool cycles[][4] = {
      {false, false, false, false}, {true, false, true, false}, {true, true, false, true},
      {true, true, false, true},    {true, false, true, false},
  };
  for (const auto& c : cycles) {
    for (int phase = 0; phase < 4; ++phase) {
      tick(phase, c[phase]);
      now += 4;
    }
  }
  tick(0, true);  // closes the last cycle
  struct Want {
    Time time;
    const char* name;
    int value;
  };
  // Cycle k starts at 16k; slot p at 16k + 4p.
  const Want want[] = {
      {16, "LED_Ar", 1}, {24, "LED_RTxD", 1},  {36, "LED_Noise", 1}, {44, "LED_RTxD", 0},
      {44, "LED_Cd", 1}, {72, "LED_Noise", 0}, {72, "LED_RTxD", 1},  {80, "LED_Cd", 0},
  };
  std::vector<BoardEvent> leds;
  for (const auto& e : events)
    if (e.kind == BoardEvent::Kind::Led) leds.push_back(e);
  ASSERT_EQ(leds.size(), std::size(want));
  for (std::size_t i = 0; i < leds.size(); ++i) {
    EXPECT_EQ(leds[i].time, want[i].time) << i;
    EXPECT_EQ(leds[i].name, want[i].name) << i;
    EXPECT_EQ(leds[i].value, want[i].value) << i;
  }
  EXPECT_TRUE(board.led_shown(0));
  EXPECT_FALSE(board.led_shown(1));
  EXPECT_TRUE(board.led_shown(2));
  EXPECT_FALSE(board.led_shown(3));
}

}  // namespace
}  // namespace sim
