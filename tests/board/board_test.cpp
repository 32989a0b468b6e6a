// Board model: signal set, gate pin map, LED conduction and the shown state per scan slot.
#include "board/board.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "board/output_board.h"
#include "lamp_board.h"

namespace sim {
namespace {

using Port = Port;

// The events of one type, in order.
template <class T>
std::vector<T> only(const std::vector<BoardEvent>& events) {
  std::vector<T> out;
  for (const BoardEvent& e : events)
    if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
  return out;
}

// A board plus the chip side the firmware would drive: output latches and modes per port,
// reported to the board pin by pin when a pin's level or drive changes, as the GPIO model
// does, and port C's latch after each write.
class BoardFixture : public ::testing::Test {
 protected:
  Signals signals;
  std::vector<BoardEvent> events;
  Board board{output_board(), signals, [this](const BoardEvent& e) { events.push_back(e); }};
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
    board.latch_changed(p, static_cast<std::uint16_t>(latch[i]), now);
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
    EXPECT_EQ(board.gate_on(p, pin), 0) << int(p) << pin;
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
  const auto gates = only<GateEvent>(events);
  ASSERT_EQ(gates.size(), 3u);
  const std::tuple<const char*, int, bool> want[] = {
      {"Gate17", 17, true}, {"Gate18", 18, true}, {"Gate17", 17, false}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gates[i].name, std::get<0>(want[i]));
    EXPECT_EQ(gates[i].gate, std::get<1>(want[i]));
    EXPECT_EQ(gates[i].high, std::get<2>(want[i]));
  }
  EXPECT_EQ(gates[1].time, 10u);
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
        EXPECT_EQ(level(output_board().leds[l].name.c_str()),
                  a_high && c_low ? Level::High : Level::Low);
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
  const auto leds = only<LedEvent>(events);
  ASSERT_EQ(leds.size(), std::size(want));
  for (std::size_t i = 0; i < leds.size(); ++i) {
    EXPECT_EQ(leds[i].time, want[i].time) << i;
    EXPECT_EQ(leds[i].name, want[i].name) << i;
    EXPECT_EQ(leds[i].lit, want[i].value == 1) << i;
  }
  EXPECT_TRUE(board.led_shown(0));
  EXPECT_FALSE(board.led_shown(1));
  EXPECT_TRUE(board.led_shown(2));
  EXPECT_FALSE(board.led_shown(3));
}

// A board described by another BoardSpec: its own signals, gate, LED, slot mark and switch, with
// the Board code unchanged.
TEST(BoardSpecs, ASecondBoardRunsFromItsDescription) {
  Signals signals;
  std::vector<BoardEvent> events;
  Board board{testing_boards::lamp_board(), signals,
              [&](const BoardEvent& e) { events.push_back(e); }};
  const char* names[] = {"Relay", "LampA", "LampK", "Lamp", "TXD", "RXD"};
  ASSERT_EQ(signals.size(), std::size(names));
  for (SignalId id = 0; id < signals.size(); ++id) EXPECT_EQ(signals.name(id), names[id]);

  std::vector<Level> tx;
  board.watch_tx([&](Level l, Time) { tx.push_back(l); });
  board.pin_changed(Port::B, 3, {Level::High, true}, 1);
  board.pin_changed(Port::B, 6, {Level::High, true}, 2);
  board.pin_changed(Port::C, 13, {Level::High, true}, 3);  // not on this board
  EXPECT_EQ(board.gates(), 1u);
  EXPECT_EQ(board.gate_on(Port::B, 3), 1);
  EXPECT_EQ(tx, std::vector<Level>{Level::High});

  // Refresh 1 lights the lamp, refresh 2 leaves it dark, refresh 3 closes that dark slot.
  const auto refresh = [&](Time t, bool lit) {
    board.latch_changed(Port::A, 0x0002, t);
    board.pin_changed(Port::A, 1, {Level::High, lit}, t);
    board.pin_changed(Port::A, 2, {Level::Low, lit}, t);
    EXPECT_EQ(board.led_conducting(0), lit);
    board.pin_changed(Port::A, 1, {Level::High, false}, t + 1);
    board.pin_changed(Port::A, 2, {Level::Low, false}, t + 1);
    board.latch_changed(Port::A, 0x0000, t + 1);
  };
  refresh(10, true);
  refresh(20, false);
  EXPECT_TRUE(board.led_shown(0)) << "dark until the scan has passed the slot";
  refresh(30, true);
  const auto leds = only<LedEvent>(events);
  ASSERT_EQ(leds.size(), 3u);
  const std::pair<Time, bool> want[] = {{10, true}, {30, false}, {30, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(leds[i].name, "Lamp");
    EXPECT_EQ(leds[i].time, want[i].first) << i;
    EXPECT_EQ(leds[i].lit, want[i].second) << i;
  }

  EXPECT_EQ(board.switch_pin("BUTTON"), (PinRef{Port::A, 5}));
  EXPECT_EQ(board.switch_pin("PA5"), (PinRef{Port::A, 5}));
  EXPECT_FALSE(board.switch_pin("PA1").has_value());
  EXPECT_FALSE(board.switch_pin("LED_1__3_").has_value());
}

// A description the board cannot be built from names what is wrong.
TEST(BoardSpecs, InconsistentDescriptionsAreRejected) {
  using testing_boards::lamp_board;
  struct Case {
    const char* what;
    void (*spoil)(BoardSpec&);
    const char* message;
  };
  const Case cases[] = {
      {"pin twice",
       [](BoardSpec& b) {
         b.gates[0].pin = {Port::A, 1};
       },
       "PA1"},
      {"pin 16", [](BoardSpec& b) { b.led_lines[1].pin.pin = 16; }, "'LampK'"},
      {"name twice", [](BoardSpec& b) { b.leds[0].name = "Relay"; }, "'Relay' used twice"},
      {"LED on one line", [](BoardSpec& b) { b.leds[0].cathode = 0; }, "LED 'Lamp'"},
      {"LED off the lines", [](BoardSpec& b) { b.leds[0].anode = 2; }, "LED 'Lamp'"},
      {"mark without LED", [](BoardSpec& b) { b.slot_marks[0].slot = 1; }, "slot 1"},
      {"65 gates",
       [](BoardSpec& b) {
         b.gates.clear();
         for (unsigned i = 0; i < 65; ++i) {
           std::string name = "G";
           name += std::to_string(i);
           b.gates.push_back({name, {Port(i / 16 % 4), std::uint8_t(i % 16)}});
         }
       },
       "65 gates (1 to 64)"},
      {"no gate", [](BoardSpec& b) { b.gates.clear(); }, "0 gates"},
      {"TX off USART1",
       [](BoardSpec& b) {
         b.serial.tx.pin = {Port::A, 2};
       },
       "'TXD' on PA2"},
      {"RX off USART1",
       [](BoardSpec& b) {
         b.serial.rx.pin = {Port::A, 9};
       },
       "'RXD' on PA9"},
      {"rate too low", [](BoardSpec& b) { b.serial.baud = 299; }, "299 Bd"},
      {"rate too high", [](BoardSpec& b) { b.serial.baud = 6'000'001; }, "6000001 Bd"},
  };
  for (const Case& c : cases) {
    BoardSpec spec = lamp_board();
    c.spoil(spec);
    Signals signals;
    try {
      Board board{spec, signals, [](const BoardEvent&) {}};
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("board 'lamp'"), std::string::npos) << c.what << ": " << msg;
      EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
    }
  }
}

TEST(BoardSpecs, PinNamesRoundTrip) {
  for (Port p : {Port::A, Port::B, Port::C, Port::F})
    for (std::uint8_t pin = 0; pin < 16; ++pin)
      EXPECT_EQ(parse_pin(pin_name({p, pin})), (PinRef{p, pin})) << pin_name({p, pin});
  EXPECT_EQ(parse_pin("pc13"), (PinRef{Port::C, 13}));
  for (const char* bad : {"", "P", "PC", "PD1", "PC16", "PC013", "PC1x", "XC13", "LED_COM"})
    EXPECT_FALSE(parse_pin(bad).has_value()) << bad;
}

// Contention as the board reports it: one event when the chip starts driving against a switch
// or the serial peer, one with the duration when that ends, none for a change that keeps it.
TEST(BoardContention, StartAndEndWithHolderAndDuration) {
  Signals signals;
  std::vector<BoardEvent> events;
  Board board{output_board(), signals, [&](const BoardEvent& e) { events.push_back(e); }};
  using A = Board::Pin::Against;
  const auto pin = [](Level level, bool driven, A against, Level chip) {
    Board::Pin p;
    p.level = level, p.driven = driven, p.against = against, p.chip = chip;
    return p;
  };
  board.pin_changed(Port::C, 13, pin(Level::Low, true, A::None, Level::Low), 10);
  board.pin_changed(Port::C, 13, pin(Level::Low, true, A::Switch, Level::High), 20);
  board.pin_changed(Port::C, 13, pin(Level::Low, true, A::Switch, Level::High), 25);
  board.pin_changed(Port::C, 13, pin(Level::High, true, A::None, Level::High), 70);
  board.pin_changed(Port::A, 10, pin(Level::High, true, A::Peer, Level::High), 80);
  board.pin_changed(Port::A, 10, pin(Level::Low, true, A::Peer, Level::Low), 90);
  const auto c = only<ContentionEvent>(events);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].time, 20u);
  EXPECT_EQ(c[0].pin, "PC13");
  EXPECT_EQ(c[0].signal, "LED_1__3_");
  EXPECT_EQ(c[0].holder, "switch LED_1__3_");
  EXPECT_TRUE(c[0].driven_high);
  EXPECT_FALSE(c[0].level_high);
  EXPECT_FALSE(c[0].duration);
  EXPECT_EQ(c[1].time, 70u);
  EXPECT_EQ(c[1].duration, Time{50});
  EXPECT_EQ(c[2].holder, "serial peer");
  EXPECT_EQ(c[2].signal, "USART1_RX");
  // The chip's level flips while the peer now holds the other: one ends, a new one starts.
  EXPECT_EQ(c[3].time, 90u);
  EXPECT_EQ(c[3].duration, Time{10});
  EXPECT_EQ(c[4].time, 90u);
  EXPECT_FALSE(c[4].driven_high);
  EXPECT_FALSE(c[4].duration);
  EXPECT_EQ(board.contentions(), 3u);
}

}  // namespace
}  // namespace sim
