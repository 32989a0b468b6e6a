// The browser view's data: typed bytes, page commands, the board as a page sees it, and the
// times at which a page's inputs take effect.
#include "app/web/page.h"

#include <gtest/gtest.h>

#include "app/web/watch.h"
#include "board/output_board.h"
#include "session/times.h"

namespace sim::web {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Typed, EscapesGiveAnyByte) {
  // The backslashes are doubled so that a case holds the characters of the escape itself; a real
  // zero byte would end the const char* early.
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"AB", {0x41, 0x42}},
      {"\\x41\\x0d", {0x41, 0x0D}},
      {"\\x00\\xFF\\xfe", {0x00, 0xFF, 0xFE}},
      {"a\\\\x41", {'a', '\\', 'x', '4', '1'}},  // an escaped backslash, then plain text
      {"\xC3\xA9", {0xC3, 0xA9}},                // typed text goes as its UTF-8 bytes
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_typed(c.text), c.bytes) << c.text;
}

TEST(Typed, BadEscapesAreRefusedNamingWhere) {
  // These cover a backslash with nothing after it, one hex digit instead of two, a digit that is
  // not hex, an unsupported letter, and a capital X, which is not taken for x.
  for (const char* bad : {"\\", "ab\\", "\\x4", "\\x4g", "\\n", "\\X41", "A\\x"}) {
    try {
      decode_typed(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const CommandError& e) {
      // The message has to show the accepted form, so the literal text \xNN is searched for.
      EXPECT_NE(std::string(e.what()).find("\\xNN"), std::string::npos) << e.what();
    }
  }
  try {
    decode_typed("ok\\q");
  } catch (const CommandError& e) {
    // Positions count from 1: o is 1, k is 2 and the backslash that starts the bad escape is 3.
    EXPECT_NE(std::string(e.what()).find("character 3"), std::string::npos) << e.what();
  }
}

TEST(Commands, EachKindParses) {
  const BoardSpec board = output_board();
  const struct {
    const char* json;
    Command command;
  } cases[] = {
      {R"({"switch":"LED_2__4_","closed":true})", SwitchCommand{"LED_2__4_", true}},
      {R"({"switch":"PC13","closed":false})", SwitchCommand{"LED_1__3_", false}},  // by pin
      {R"({"send":"A\\x00"})", SendCommand{{0x41, 0x00}}},
      {R"({"speed":"100"})", SpeedCommand{Speed::X100}},
      {R"({"speed":"fast"})", SpeedCommand{Speed::Fast}},
      {R"({"run":false})", RunCommand{false}},
  };
  // The send text is unescaped twice: JSON turns the doubled backslash into one, then the typed
  // escape \x00 becomes a zero byte. A switch given by its pin compares equal to the command
  // holding its label.
  for (const auto& c : cases) EXPECT_EQ(parse_command(c.json, board), c.command) << c.json;
}

TEST(Commands, WhatIsNoCommandIsRefusedSayingWhy) {
  const BoardSpec board = output_board();
  const struct {
    const char* json;
    const char* why;
  } cases[] = {
      {"", "not JSON"},
      {"{\"run\":tru", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"{}", "not a JSON object"},
      {R"({"jump":1})", "unknown command"},
      {R"({"run":"yes"})", "run: expected true or false"},
      {R"({"run":true,"extra":1})", "unexpected fields"},
      {R"({"switch":"LED_2__4_"})", "missing field \"closed\""},
      {R"({"switch":"LED_9","closed":true})", "no switch \"LED_9\""},
      {R"({"switch":"PA0","closed":true})", "no switch \"PA0\""},
      {R"({"switch":1,"closed":true})", "switch: expected"},
      {R"({"send":""})", "send: no bytes"},
      {R"({"send":"\\x4"})", "bad escape"},
      {R"({"send":65})", "send: expected text"},
      {R"({"speed":"2"})", "speed: expected"},
  };
  for (const auto& c : cases) {
    try {
      parse_command(c.json, board);
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const CommandError& e) {
      // A substring is enough, so the rest of the message can change without breaking the cases.
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.json << ": " << e.what();
    }
  }
}

constexpr Time ms(std::uint64_t n) {
  return n * kTicksPerMs;
}

// An LED that goes dark still looks lit for the eye's persistence, and no longer.
TEST(PageBoard, LedsKeepTheEyesPersistence) {
  PageBoard b(output_board());
  EXPECT_FALSE(b.led_seen(2, ms(5))) << "never lit";
  b.apply(LedEvent{ms(10), "LED_RTxD", 2, true});
  EXPECT_TRUE(b.led_seen(2, ms(11)));
  b.apply(LedEvent{ms(100), "LED_RTxD", 2, false});
  EXPECT_TRUE(b.led_seen(2, ms(100)));
  EXPECT_TRUE(b.led_seen(2, ms(100) + kPersistence - 1));
  EXPECT_FALSE(b.led_seen(2, ms(100) + kPersistence));
  // Dark for a moment only: seen lit throughout.
  b.apply(LedEvent{ms(200), "LED_RTxD", 2, true});
  b.apply(LedEvent{ms(204), "LED_RTxD", 2, false});
  // The LED went dark 6 ms before this moment, which is still within the persistence. The other
  // three were never lit.
  EXPECT_EQ(b.leds_seen(ms(210)), (std::vector<bool>{false, false, true, false}));
  b.apply(LedEvent{ms(212), "LED_RTxD", 2, true});
  // It has been lit again since 212 ms, so the answer no longer depends on the persistence.
  EXPECT_TRUE(b.led_seen(2, ms(240)));
}

TEST(PageBoard, GatesSwitchesAndSerialFromEvents) {
  PageBoard b(output_board());
  b.apply(GateEvent{ms(1), "Gate01", 1, true});
  b.apply(GateEvent{ms(2), "Gate32", 32, true});
  b.apply(GateEvent{ms(3), "Gate01", 1, false});
  // Gate numbers start at 1 and the levels at index 0, so Gate32 is found at index 31. Gate01 went
  // high and then low, and the last event counts.
  const std::vector<bool> gates = b.gate_levels();
  ASSERT_EQ(gates.size(), 32u);
  EXPECT_FALSE(gates[0]);
  EXPECT_TRUE(gates[31]);
  b.apply(SwitchEvent{ms(4), "LED_2__4_", "PC14", true});
  EXPECT_EQ(b.closed(), (std::vector<bool>{false, true}));
  b.apply(UartOutEvent{ms(6), 0x0A, false, ms(5)});
  b.apply(UartInEvent{ms(7), 0x41});
  // The sent byte carries 5 ms, the last field of its event, and not the 6 ms at which the event
  // was reported. The final flag is true for bytes going to the board.
  EXPECT_EQ(b.take_serial(), (std::vector<SerialByte>{{ms(5), 0x0A, false}, {ms(7), 0x41, true}}));
  EXPECT_TRUE(b.take_serial().empty()) << "each byte is taken once";
  // The totals are separate from the queue, so taking the bytes does not reset them.
  EXPECT_EQ(b.bytes_out(), 1u);
  EXPECT_EQ(b.bytes_in(), 1u);
}

// A page's input lands after now, on a tick that the same input given as an option reaches.
TEST(InputTime, IsAfterNowAndTheOptionTextGivesTheSameTick) {
  // This is itself a valid input tick. One tick before it the result must be this very tick; at it
  // or one tick after, the result must be the next one, 1 us later, because an input has to come
  // strictly after now.
  const Time at_input = 3 * kTicksPerUs + from_ns(75);
  for (const Time now : {Time{0}, Time{1}, at_input - 1, at_input, at_input + 1,
                         kTicksPerSecond * 7 + 123'456'789, ms(880) + 60'060 * 5}) {
    const Time t = input_time(now);
    EXPECT_GT(t, now);
    EXPECT_LE(t - now, kTicksPerUs);
    EXPECT_EQ(t % kTicksPerUs, from_ns(75));
    const std::string text = option_time(t);
    EXPECT_EQ(parse_duration(text), t) << text;
    // A 48 MHz period is 60060 ticks. A microsecond holds 48 whole periods and 75 ns is 3.6 of
    // them, so an input falls between two edges and its order against the clock is not in doubt.
    EXPECT_NE(t % 60'060, 0u) << "on an edge of the 48 MHz clock";
  }
  EXPECT_EQ(option_time(7 * kTicksPerSecond + 5 * kTicksPerUs + from_ns(75)), "7.000005075s");
}

}  // namespace
}  // namespace sim::web
