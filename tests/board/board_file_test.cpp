// Board files: a board read from JSON with every field honoured, and each malformed file refused
// with the file, the field and the value named.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_spec.h"
#include "board/output_board.h"

namespace sim {
namespace {

// A small board using every field; the cases below spoil one part of it at a time.
constexpr const char* kRelay = R"({
  "name": "relay8",
  "gates": [{"name": "Relay1", "pin": "PB0"}, {"name": "Relay2", "pin": "PB1"}],
  "led_lines": [{"name": "Run_A", "pin": "PA0"}, {"name": "Run_K", "pin": "PA1"}],
  "leds": [{"name": "LED_Run", "anode": "Run_A", "cathode": "Run_K"}],
  "switches": [{"label": "Button", "pin": "PC13"}],
  "slot_marks": [{"port": "A", "mask": "0x0003", "value": 1, "slot": 0}],
  "serial": {"tx": {"name": "Ser_TX", "pin": "PB6"}, "rx": {"name": "Ser_RX", "pin": "PB7"},
             "baud": 9600}
})";

// Replaces the first match only, in its own copy of the text. A missing match throws, so a case
// that no longer fits the fixture cannot pass by testing unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture lacks " + from);
  return text.replace(at, from.size(), to);
}

// Gives the parser's message, or "(accepted)" when nothing is thrown, which then matches none of
// the expected messages. The path is only a label for the message; no such file is read.
// Exceptions of another type pass through and fail the test.
std::string error_of(const std::string& text) {
  try {
    parse_board_json(text, "boards/x.json");
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(BoardFile, EveryFieldIsRead) {
  const BoardSpec b = parse_board_json(kRelay, "relay8.json");
  EXPECT_EQ(b.name, "relay8");
  ASSERT_EQ(b.gates.size(), 2u);
  EXPECT_EQ(b.gates[1].name, "Relay2");
  EXPECT_EQ(b.gates[1].pin, (PinRef{Port::B, 1}));
  ASSERT_EQ(b.leds.size(), 1u);
  // The file names LED lines, while the spec holds their index in led_lines: Run_A is 0 and Run_K
  // is 1.
  EXPECT_EQ(b.leds[0].anode, 0u);
  EXPECT_EQ(b.leds[0].cathode, 1u);
  ASSERT_EQ(b.switches.size(), 1u);
  EXPECT_EQ(b.switches[0].label, "Button");
  EXPECT_EQ(b.switches[0].pin, (PinRef{Port::C, 13}));
  ASSERT_EQ(b.slot_marks.size(), 1u);
  EXPECT_EQ(b.slot_marks[0].port, Port::A);
  // The fixture gives the mask as a hex string and the value as a plain number, so both notations
  // are covered.
  EXPECT_EQ(b.slot_marks[0].mask, 3u);
  EXPECT_EQ(b.slot_marks[0].value, 1u);
  EXPECT_EQ(b.serial.rx.pin, (PinRef{Port::B, 7}));
  EXPECT_EQ(b.serial.baud, 9600u);

  // The board built from it traces its own names, none made up.
  Signals signals;
  std::vector<BoardEvent> events;
  Board board{b, signals, [&](const BoardEvent& e) { events.push_back(e); }};
  std::vector<std::string> names;
  for (SignalId id = 0; id < signals.size(); ++id) names.push_back(signals.name(id));
  // Signal order is gates, LED lines, LEDs, then TX and RX. The switch adds no signal of its own.
  EXPECT_EQ(names, (std::vector<std::string>{"Relay1", "Relay2", "Run_A", "Run_K", "LED_Run",
                                             "Ser_TX", "Ser_RX"}));
  Board::Pin high;
  high.level = Level::High, high.driven = true, high.chip = Level::High;
  board.pin_changed(Port::B, 1, high, 5);
  ASSERT_EQ(events.size(), 1u);
  const auto* g = std::get_if<GateEvent>(&events[0]);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->name, "Relay2");
  // Gate numbers count from 1, so gates[1] reports as 2.
  EXPECT_EQ(g->gate, 2);
  EXPECT_EQ(board.switch_pin("Button"), (PinRef{Port::C, 13}));
}

// Past 32 gates: every pin but the serial line carries one, gate 62 is bit 61 of Board::gates().
TEST(BoardFile, WideBoardUsesTheUpperGateBits) {
  std::string gates;
  // Four ports of 16 pins: i / 16 picks the port in the order A, B, C, F and i % 16 the pin, so i
  // = 63 is PF15.
  for (unsigned i = 0; i < 64; ++i) {
    const PinRef p{static_cast<Port>(i / 16), static_cast<std::uint8_t>(i % 16)};
    // The index still advances over these two pins, so names run two ahead of positions from here
    // on: Out63 sits at index 61.
    if (p == PinRef{Port::A, 9} || p == PinRef{Port::A, 10}) continue;  // the serial line
    gates += std::string(gates.empty() ? "" : ",") + "{\"name\": \"Out" + std::to_string(i) +
             "\", \"pin\": \"" + pin_name(p) + "\"}";
  }
  const std::string text =
      "{\"name\": \"wide\", \"gates\": [" + gates +
      "], \"serial\": {\"tx\": {\"name\": \"TX\", \"pin\": \"PA9\"}, \"rx\": {\"name\": \"RX\", "
      "\"pin\": \"PA10\"}, \"baud\": 115200}}";
  const BoardSpec b = parse_board_json(text, "wide.json");
  ASSERT_EQ(b.gates.size(), 62u);
  Signals signals;
  Board board{b, signals, [](const BoardEvent&) {}};
  Board::Pin high;
  high.level = Level::High, high.driven = true, high.chip = Level::High;
  board.pin_changed(Port::F, 15, high, 1);
  // Bit 61 does not fit in 32 bits, so a narrower gate word or shift would fail here.
  EXPECT_EQ(board.gates(), std::uint64_t{1} << 61);
  // The number counts from 1, one more than the bit position.
  EXPECT_EQ(board.gate_on(Port::F, 15), 62);
  EXPECT_EQ(signals.name(61), "Out63");
}

// One fault per case; the message names the file, the field's path and the value.
TEST(BoardFile, MalformedFilesNameFieldAndValue) {
  // The first occurrence of `from` becomes `to`, and `message` need only appear somewhere in the
  // error, so some entries give just its telling part.
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  const Case cases[] = {
      {R"("pin": "PB1")", R"("pin": "PZ9")",
       R"(boards/x.json: gates[1].pin: "PZ9" is not a pin (PA0..PF15))"},
      {R"("pin": "PB1")", R"("pin": 17)", R"(gates[1].pin: 17 is not a pin)"},
      {R"("name": "Relay2", )", R"("name": "Relay2", "colour": "red", )",
       "gates[1].colour: unknown field (name, pin)"},
      {R"("name": "Relay2", )", "", R"(gates[1]: missing field "name")"},
      {R"("name": "relay8",)", R"("name": "relay8", "extra": 1,)", "extra: unknown field"},
      {R"("cathode": "Run_K")", R"("cathode": "Run_X")",
       R"(leds[0].cathode: "Run_X" is not an LED line (Run_A, Run_K))"},
      {R"("value": 1)", R"("value": "0x0004")",
       R"(slot_marks[0].value: "0x0004" has bits outside the mask)"},
      {R"("mask": "0x0003")", R"("mask": "0x10000")",
       R"(slot_marks[0].mask: "0x10000" is not a 16-bit value)"},
      {R"("mask": "0x0003")", R"("mask": "3h")",
       R"(slot_marks[0].mask: "3h" is not a 16-bit value)"},
      {R"("slot": 0)", R"("slot": 1)", "slot_marks[0].slot: 1 is out of range (0 to 0)"},
      {R"("port": "A")", R"("port": "D")",
       R"(slot_marks[0].port: "D" is not a port (A, B, C or F))"},
      {R"("baud": 9600)", R"("baud": 100)", "serial.baud: 100 is out of range (300 to 6000000)"},
      {R"("baud": 9600)", R"("baud": -5)", "serial.baud: -5 is out of range"},
      {R"("baud": 9600)", R"("baud": 9600.5)", "serial.baud: 9600.5 is not a whole number"},
      {R"("baud": 9600)", R"("baud": "9600")", R"(serial.baud: "9600" is not a whole number)"},
      {R"("name": "Relay1")", R"("name": "")", "gates[0].name: empty name"},
      {R"("name": "Relay1")", R"("name": "Relay 1")", R"(gates[0].name: "Relay 1" is not a name)"},
      {R"([{"label": "Button", "pin": "PC13"}])", R"({"a": 1})",
       R"(switches: {"a":1} is not an array)"},
      {R"("rx": {"name": "Ser_RX", "pin": "PB7"})", R"("rx": {"name": "Ser_RX", "pin": "PA2"})",
       "'Ser_RX' on PA2, which USART1 cannot read (PA10 or PB7)"},
      {R"("pin": "PB1")", R"("pin": "PB0")", "'Relay2' on PB0, which carries another wire"},
      {R"("name": "LED_Run")", R"("name": "Relay1")", "'Relay1' used twice"},
      {R"("gates": [{"name": "Relay1", "pin": "PB0"}, {"name": "Relay2", "pin": "PB1"}])",
       R"("gates": [])", "gates: no gate (1 to 64)"},
      {R"("baud": 9600)", R"("baud": 9600,)", "boards/x.json: line 9, column 27: not valid JSON"},
  };
  for (const Case& c : cases) {
    // Each case starts again from the intact fixture, so faults do not add up.
    const std::string msg = error_of(replaced(kRelay, c.from, c.to));
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.to << "\n  got: " << msg;
    EXPECT_TRUE(msg.starts_with("boards/x.json: ")) << msg;
  }
  // Here the document itself is at fault and there is no field path, so the message speaks of
  // "board" or of the position in the text.
  EXPECT_NE(error_of("[1, 2]").find("board: [1,2] is not an object"), std::string::npos);
  EXPECT_NE(error_of("").find("line 1, column 1: not valid JSON"), std::string::npos);
}

TEST(BoardFile, ReadsAFileAndSaysWhyOneCannotBeRead) {
  const std::string path = ::testing::TempDir() + "board_file_relay8.json";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the read.
  // Opening it again below truncates the old content.
  std::ofstream(path) << kRelay;
  EXPECT_EQ(read_board_file(path).name, "relay8");
  std::ofstream(path) << replaced(kRelay, "\"PB1\"", "\"PZ9\"");
  try {
    read_board_file(path);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    // Position 0 means the message begins with the real path, followed by the same field and value
    // text as for a parsed string.
    EXPECT_EQ(std::string(e.what()).find(path + ": gates[1].pin: \"PZ9\""), 0u) << e.what();
  }
  // Deleting the file makes the same path serve as the missing file in the loop; the temporary
  // directory is the path that exists but is no file.
  std::remove(path.c_str());
  for (const std::string& bad : {path, ::testing::TempDir()}) {
    try {
      read_board_file(bad);
      ADD_FAILURE() << bad << ": accepted";
    } catch (const std::invalid_argument& e) {
      const std::string msg = e.what();
      EXPECT_TRUE(msg.starts_with(bad + ": cannot ")) << msg;
      // The reason is the system's own error text, and either one is accepted for either path.
      EXPECT_TRUE(msg.find("No such file") != std::string::npos ||
                  msg.find("Is a directory") != std::string::npos)
          << msg;
    }
  }
}

// The built-in output board is the file in boards/, as the build embedded it.
TEST(BoardFile, OutputBoardIsItsFile) {
  const BoardSpec file = read_board_file(BOARDS_DIR "/output-board.json");
  const BoardSpec& b = output_board();
  EXPECT_EQ(b.name, "output-board");
  // Must stop on a mismatch, since the loop indexes both lists by the same i.
  ASSERT_EQ(b.gates.size(), file.gates.size());
  for (std::size_t i = 0; i < b.gates.size(); ++i) {
    EXPECT_EQ(b.gates[i].name, file.gates[i].name);
    EXPECT_EQ(b.gates[i].pin, file.gates[i].pin);
  }
  // Fixed values from here on: the comparison above would still hold if the file and the embedded
  // copy changed together.
  EXPECT_EQ(b.gates.front().name, "Gate01");
  EXPECT_EQ(b.gates.back().pin, (PinRef{Port::B, 7}));
  EXPECT_EQ(b.serial.baud, 16'667u);
  EXPECT_EQ(b.serial.tx.pin, (PinRef{Port::A, 9}));
  EXPECT_EQ(b.leds.size(), 4u);
  EXPECT_EQ(b.slot_marks.size(), 2u);
}

}  // namespace
}  // namespace sim
