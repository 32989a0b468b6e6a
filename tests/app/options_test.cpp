// Option value parsers: good text gives the exact value, bad text an error naming it.
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

using sim::kTicksPerMs;
using sim::kTicksPerSecond;
using sim::kTicksPerUs;
using sim::RxMark;

// Checks the parsers that turn option text into values: durations, serial input, timescales, pin
// holds, faults, seeds and peeks. Good text is compared with the exact value. Bad text goes from a
// table of BadCase rows through expect_error, which calls the parser and inspects the ParseError
// it throws. Nothing is simulated here and the tests share no state, so a new case is usually just
// one more row.
struct DurationCase {
  const char* text;
  // Compared for equality, with no tolerance, so a parser that went through floating point could
  // miss it.
  sim::Time ticks;
};

TEST(Cli, DurationsConvertExactlyToTicks) {
  // Fractions are rounded down once, at the end. 1.5 ns is 4324.32 ticks and gives 4324; rounding
  // 1 ns to 2882 first and then taking one and a half times that would give 4323.
  const std::vector<DurationCase> cases = {
      {"500ms", 500 * kTicksPerMs},
      {"3s", 3 * kTicksPerSecond},
      {"2m", 120 * kTicksPerSecond},
      {"250us", 250 * kTicksPerUs},
      {"0s", 0},
      {"1.5s", 1500 * kTicksPerMs},
      {"0.25ms", 250 * kTicksPerUs},
      {"0.000000001s", kTicksPerSecond / 1'000'000'000},  // 1 ns rounds down to whole ticks
      {"007ms", 7 * kTicksPerMs},
      {"6000000s", 6'000'000 * kTicksPerSecond},  // about 70 days: still fits
      {"0", 0},                                   // zero needs no unit
      {"0.0", 0},
      {"1000ns", kTicksPerUs},
      {"1ns", kTicksPerUs / 1000},  // 2882.88 ticks: rounds down
      {"1.5ns", kTicksPerUs * 3 / 2000},
      {"2h", 7200 * kTicksPerSecond},
      {"0.5h", 1800 * kTicksPerSecond},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.ticks) << c.text;
}

struct BadCase {
  // The message must also quote this text in full, even when the error lies in only a part of it.
  const char* text;
  const char* error_part;  // the message must contain this
};

// Takes any callable, function or lambda, that accepts the text. Only ParseError is caught:
// another exception type leaves the helper and fails the test.
void expect_error(auto parse, const BadCase& c) {
  try {
    parse(c.text);
    // Reached only when the parser returned normally. The text is printed, as the failure would
    // otherwise point at this shared line without telling which row caused it.
    ADD_FAILURE() << "accepted " << c.text;
  } catch (const ParseError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(std::string("\"") + c.text + "\""), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.error_part), std::string::npos) << msg;
  }
}

TEST(Cli, BadDurationsNameTheText) {
  // Zero may stand without a unit, but 0.1 may not. 2000h is 7,200,000 s, about 83 days, and so
  // beyond the clock's 74. In "1 s" the blank counts as part of the unit, and units are
  // case-sensitive.
  const std::vector<BadCase> cases = {
      {"", "expected a number"},
      {"500", "missing unit (ns, us, ms, s, m or h)"},
      {"0.1", "missing unit"},
      {"2000h", "74 days"},
      {"5x", "unknown unit \"x\""},
      {"ms", "expected a number"},
      {"-1s", "cannot be negative"},
      {"1.s", "decimal point"},
      {"1 s", "unknown unit"},
      {"1.0000000001s", "9 decimal places"},
      {"99999999999999999999s", "too long"},
      {"7000000s", "74 days"},
      {"1S", "unknown unit"},
  };
  for (const auto& c : cases) expect_error(parse_duration, c);
}

TEST(Cli, SerialInputBytesAndMarks) {
  // Position tells digits from marks: the first two characters are the byte, a third is its mark.
  // So fF is the plain byte 0xFF, while bbB is 0xBB with a break mark. Both digits and marks may
  // be in either case.
  const UartRx rx = parse_uart_rx("1500ms:0A,41f,42n,00b,fF,bbB");
  EXPECT_EQ(rx.at, 1500 * kTicksPerMs);
  const std::vector<RxByte> want = {{0x0A, RxMark::None},  {0x41, RxMark::Framing},
                                    {0x42, RxMark::Noise}, {0x00, RxMark::Break},
                                    {0xFF, RxMark::None},  {0xBB, RxMark::Break}};
  EXPECT_EQ(rx.bytes, want);
  EXPECT_EQ(parse_uart_rx("0s:ff").bytes, (std::vector<RxByte>{{0xFF, RxMark::None}}));
}

TEST(Cli, BadSerialInputNamesTheText) {
  // These messages name two things: the faulty piece, as listed here, and the whole argument,
  // which expect_error looks for. For "soon:41" both "soon" and "soon:41" must be quoted.
  const std::vector<BadCase> cases = {
      {"41", "expected AT:BYTES"},
      {"1s:", "no bytes"},
      {"1s:4", "\"4\" is not two hex digits"},
      {"1s:414", "\"414\" has an unknown mark"},
      {"1s:41,,42", "\"\" is not two hex"},
      {"1s:41,", "\"\" is not two hex"},
      {"1s:4g", "\"4g\" is not two hex"},
      {"1s:41x", "unknown mark"},
      {"soon:41", "bad duration \"soon\""},
      {"-1s:41", "bad duration \"-1s\": cannot be negative"},  // no burst before the run's start
      {"1s:41 42", "\"41 42\" is not two hex"},
  };
  for (const auto& c : cases) expect_error(parse_uart_rx, c);
  // AT:@FILE names the file; its bytes are read when the run starts.
  const UartRx f = parse_uart_rx("2ms:@data/in put.bin");
  EXPECT_EQ(f.at, 2 * kTicksPerMs);
  // The file name is kept as typed, with its slash and its blank.
  EXPECT_EQ(f.file, "data/in put.bin");
  EXPECT_TRUE(f.bytes.empty());
  expect_error(parse_uart_rx, {"1s:@", "no file name"});
}

// The result is in nanoseconds, so 1us gives 1000. Only four spellings are accepted: 1000ns is
// refused although it means the same as 1us.
TEST(Cli, VcdTimescales) {
  EXPECT_EQ(parse_vcd_timescale("1ns"), 1u);
  EXPECT_EQ(parse_vcd_timescale("10ns"), 10u);
  EXPECT_EQ(parse_vcd_timescale("100ns"), 100u);
  EXPECT_EQ(parse_vcd_timescale("1us"), 1000u);
  for (const char* bad : {"", "1 ns", "1000ns", "10us", "ns"})
    expect_error(parse_vcd_timescale, {bad, "expected 1ns, 10ns, 100ns or 1us"});
}

// A hold may name its pin by port or by label; both forms end up as the label, so code that uses a
// PinHold has one name to compare.
TEST(Cli, PinHoldsMapPortNamesToLabels) {
  const PinHold a = parse_pin_hold("PC14=low@1s-2500ms");
  EXPECT_EQ(a.label, "LED_2__4_");
  EXPECT_TRUE(a.low);
  EXPECT_EQ(a.from, kTicksPerSecond);
  EXPECT_EQ(a.to, 2500 * kTicksPerMs);

  const PinHold b = parse_pin_hold("LED_1__3_=open@0s");
  EXPECT_EQ(b.label, "LED_1__3_");
  EXPECT_FALSE(b.low);
  EXPECT_EQ(b.from, 0u);
  // Without an end the field stays empty, which keeps an open-ended hold apart from one with a
  // given end time.
  EXPECT_FALSE(b.to.has_value());

  EXPECT_EQ(parse_pin_hold("PC13=low@3s").label, "LED_1__3_");
  EXPECT_EQ(parse_pin_hold("LED_2__4_=low@3s").label, "LED_2__4_");
}

TEST(Cli, BadPinHoldsNameTheText) {
  // The order of the parts is fixed, a dash must be followed by an end time, and the end must lie
  // after the start: 1s-1s is refused as well as 2s-1s.
  const std::vector<BadCase> cases = {
      {"PC14", "expected LABEL=low|open@FROM"},
      {"PC14=low", "expected LABEL"},
      {"PC14@1s=low", "expected LABEL"},
      {"PC15=low@1s", "unknown label \"PC15\""},
      {"LED_COM=low@1s", "unknown label"},
      {"PC14=high@1s", "\"high\" is neither low nor open"},
      {"PC14=low@", "bad duration \"\""},
      {"PC14=low@1s-", "bad duration \"\""},
      {"PC14=low@2s-1s", "not after its start"},
      {"PC14=low@1s-1s", "not after its start"},
  };
  for (const auto& c : cases) expect_error([](std::string_view t) { return parse_pin_hold(t); }, c);
}

TEST(Cli, FaultsAndSeeds) {
  using K = Fault::Kind;
  EXPECT_EQ(parse_fault("pll-no-lock"), (Fault{K::PllNoLock, std::nullopt}));
  EXPECT_EQ(parse_fault("pll-running"), (Fault{K::PllRunning, std::nullopt}));
  EXPECT_EQ(parse_fault("pll-running:12"), (Fault{K::PllRunning, 12u}));
  EXPECT_EQ(parse_fault("pll-running:2"), (Fault{K::PllRunning, 2u}));
  // 1 and 17 lie just outside the range on either side. A colon with nothing after it is an error,
  // not the same as leaving the number out.
  for (const char* bad : {"pll-running:1", "pll-running:17", "pll-running:", "pll-running:x"})
    expect_error(parse_fault, {bad, "from 2 to 16"});
  // pll-no-lock takes no number, so adding one makes it an unknown fault.
  for (const char* bad : {"pll", "pll-no-lock:3", "PLL-NO-LOCK", ""})
    expect_error(parse_fault, {bad, "unknown fault"});

  EXPECT_EQ(parse_seed("0"), 0u);
  // The largest 64-bit value must pass; one more, in the list below, must be refused and not wrap
  // to 0.
  EXPECT_EQ(parse_seed("18446744073709551615"), ~0ull);
  EXPECT_EQ(parse_seed("0xDEADbeef"), 0xDEADBEEFu);
  for (const char* bad : {"", "18446744073709551616", "0x", "12a", "-1", "0x1g"})
    expect_error(parse_seed, {bad, "expected a 64-bit"});
}

TEST(Cli, PeeksTakeAddressesOrSymbols) {
  const Peek a = parse_peek("0x20000000:4");
  EXPECT_EQ(a.address, 0x20000000u);
  EXPECT_EQ(a.words, 4u);
  EXPECT_EQ(parse_peek("40001000").address, 0x40001000u);  // a leading digit means an address
  EXPECT_EQ(parse_peek("0xFFFFFFFC").address, 0xFFFFFFFCu);

  // A bare name leaves the address empty and sets one word. words_given tells this default from a
  // count the user typed.
  const Peek s = parse_peek("OUT_Reg");
  EXPECT_FALSE(s.address.has_value());
  EXPECT_EQ(s.symbol, "OUT_Reg");
  EXPECT_EQ(s.words, 1u);
  EXPECT_FALSE(s.words_given);  // read at the symbol's own size
  EXPECT_EQ(parse_peek("LED_Ar:2").symbol, "LED_Ar");
  EXPECT_TRUE(parse_peek("LED_Ar:2").words_given);
}

TEST(Cli, BadPeeksNameTheText) {
  // 0xFFFFFFFC is a valid address for one word, but a second word would start at 0x100000000, past
  // 32 bits. 0x2000000G begins with a digit, so it is judged as an address and not as a symbol.
  const std::vector<BadCase> cases = {
      {"", "expected ADDR"},
      {":4", "expected ADDR"},
      {"0x2000000G", "not a 32-bit hex"},
      {"0x100000000", "not a 32-bit hex"},
      {"0x20000002", "not word-aligned"},
      {"0x20000000:0", "\"0\" is not a number from 1"},
      {"0x20000000:", "\"\" is not a number"},
      {"0x20000000:x", "is not a number"},
      {"0x20000000:4097", "from 1 to 4096"},
      {"0xFFFFFFFC:2", "past the end"},
      {"OUT-Reg", "is not a name"},
  };
  for (const auto& c : cases) expect_error(parse_peek, c);
}

}  // namespace
}  // namespace sim
