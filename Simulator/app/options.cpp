// Parsers for boardsim's option values; each names the bad text in its error.
#include "app/options.h"

#include <array>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <utility>

#include "board/output_board.h"

namespace sim {

UartRx parse_uart_rx(std::string_view text) {
  // Never returns: it throws with the whole option text and the reason. The lines after a call to
  // it therefore rely on the check before them having passed.
  const auto fail = [&](const std::string& why) -> UartRx {
    throw ParseError("bad serial input " + quoted(text) + ": " + why);
  };
  // The first colon splits the text, so a file name may hold colons itself: "1s:@a:b.bin" gives
  // the time 1s and the file "a:b.bin".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) fail("expected AT:BYTES, e.g. 1s:41,42f,00b");
  UartRx rx;
  // A bad time is caught and thrown again through fail, so the message quotes the whole option and
  // not just the part before the colon.
  try {
    rx.at = parse_duration(text.substr(0, colon));
  } catch (const ParseError& e) {
    fail(e.what());
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.empty()) fail("no bytes after the colon");
  // Only the name is stored here, with `bytes` left empty; the file is not opened, so a missing
  // one is not noticed at this point.
  if (rest.front() == '@') {
    if (rest.size() == 1) fail("no file name after '@'");
    rx.file = std::string(rest.substr(1));
    return rx;
  }
  // Takes one item per pass. Without a comma, substr(0, npos) is all that remains. A trailing
  // comma, as in "41,", leaves an empty last item, which the length check refuses.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // The length is tested first so that exactly two characters are read as hex and a third can
    // only be the mark: "4" and "041f" are both refused.
    const auto value = item.size() < 2 || item.size() > 3
                           ? std::nullopt
                           : parse_unsigned(item.substr(0, 2), 16, 0xFF);
    if (!value)
      fail("byte " + quoted(item) + " is not two hex digits with an optional mark f, n or b");
    RxByte b;
    b.value = static_cast<std::uint8_t>(*value);
    if (item.size() == 3) {
      // The mark is taken in either case. The cast matters because tolower is undefined for a
      // negative char.
      switch (std::tolower(static_cast<unsigned char>(item[2]))) {
        case 'f':
          b.mark = sim::RxMark::Framing;
          break;
        case 'n':
          b.mark = sim::RxMark::Noise;
          break;
        case 'b':
          b.mark = sim::RxMark::Break;
          break;
        default:
          fail("byte " + quoted(item) + " has an unknown mark (f framing, n noise, b break)");
      }
    }
    rx.bytes.push_back(b);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return rx;
}

PinHold parse_pin_hold(std::string_view text, const BoardSpec& board) {
  const auto fail = [&](const std::string& why) -> PinHold {
    throw ParseError("bad pin hold " + quoted(text) + ": " + why);
  };
  // For "PC14=low@1s-2s", eq is 4 and at is 8, so the state is the 3 characters from 5. Refusing
  // at < eq keeps that length, at - eq - 1, from wrapping round.
  const std::size_t eq = text.find('=');
  const std::size_t at = text.find('@');
  if (eq == std::string_view::npos || at == std::string_view::npos || at < eq)
    fail("expected LABEL=low|open@FROM[-TO], e.g. PC14=low@1s-2s");
  PinHold p;
  const std::string_view label = text.substr(0, eq);
  // The board's switches, by label or by pin name.
  const auto& switches = board.switches;
  std::string inputs;
  // Runs through every switch even after a match, because the same pass builds the list of inputs
  // for the error below. An empty p.label afterwards means nothing matched.
  for (std::size_t i = 0; i < switches.size(); ++i) {
    const std::string pin = sim::pin_name(switches[i].pin);
    if (label == switches[i].label || label == pin) p.label = switches[i].label;
    if (i > 0) inputs += i + 1 == switches.size() ? " and " : ", ";
    inputs += switches[i].label + " / " + pin;
  }
  if (p.label.empty())
    fail("unknown label " + quoted(label) + " (" +
         (switches.empty() ? "board '" + board.name + "' has no inputs"
                           : "inputs of board '" + board.name + "' are " + inputs) +
         ")");
  const std::string_view state = text.substr(eq + 1, at - eq - 1);
  if (state == "low") {
    p.low = true;
  } else if (state == "open") {
    p.low = false;
  } else {
    fail("state " + quoted(state) + " is neither low nor open");
  }
  const std::string_view span = text.substr(at + 1);
  // Without a dash the whole span is the start and `to` stays unset.
  const std::size_t dash = span.find('-');
  try {
    p.from = parse_duration(span.substr(0, dash));
    if (dash != std::string_view::npos) p.to = parse_duration(span.substr(dash + 1));
  } catch (const ParseError& e) {
    fail(e.what());
  }
  // An empty hold is refused as well as a reversed one: "2s-2s" fails.
  if (p.to && *p.to <= p.from) fail("the end of the hold is not after its start");
  return p;
}

Fault parse_fault(std::string_view text) {
  if (text == "pll-no-lock") return {Fault::Kind::PllNoLock, std::nullopt};
  if (text == "pll-running") return {Fault::Kind::PllRunning, std::nullopt};
  if (text.starts_with("pll-running:")) {
    // 12 is the length of "pll-running:". The limit of 16 is passed to the parser, but the lower
    // bound needs its own test. Plain "pll-running" leaves the multiplier unset.
    const auto mul = parse_unsigned(text.substr(12), 10, 16);
    if (!mul || *mul < 2)
      throw ParseError("bad fault " + quoted(text) +
                       ": the PLL multiplier is a number from 2 to 16");
    return {Fault::Kind::PllRunning, static_cast<unsigned>(*mul)};
  }
  throw ParseError("unknown fault " + quoted(text) +
                   " (pll-no-lock, pll-running or pll-running:MUL)");
}

std::uint64_t parse_seed(std::string_view text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  // The base is 16 only with the prefix, so "10" is ten, "0x10" is sixteen and a leading zero does
  // not mean octal.
  const auto v = parse_unsigned(hex ? text.substr(2) : text, hex ? 16 : 10,
                                std::numeric_limits<std::uint64_t>::max());
  if (!v)
    throw ParseError("bad seed " + quoted(text) + ": expected a 64-bit decimal or 0x-hex number");
  return *v;
}

unsigned parse_vcd_timescale(std::string_view text) {
  static constexpr std::pair<std::string_view, unsigned> kScales[] = {
      {"1ns", 1}, {"10ns", 10}, {"100ns", 100}, {"1us", 1000}};
  // The spelling must match exactly: "1000ns" is refused although it equals 1us.
  for (const auto& [name, ns] : kScales)
    if (text == name) return ns;
  throw ParseError("bad timescale " + quoted(text) + ": expected 1ns, 10ns, 100ns or 1us");
}

std::uint64_t parse_cycles(std::string_view text) {
  const auto v = parse_unsigned(text, 10, kMaxBareCycles);
  if (!v)
    throw ParseError("bad cycle count " + quoted(text) + ": expected a whole number from 0 to " +
                     std::to_string(kMaxBareCycles));
  return *v;
}

Peek parse_peek(std::string_view text) {
  const auto fail = [&](const std::string& why) -> Peek {
    throw ParseError("bad peek " + quoted(text) + ": " + why);
  };
  Peek p;
  p.text = std::string(text);
  const std::size_t colon = text.find(':');
  std::string_view where = text.substr(0, colon);
  if (where.empty()) fail("expected ADDR[:WORDS], e.g. 0x20000000:4 or OUT_Reg");
  if (colon != std::string_view::npos) {
    const auto n = parse_unsigned(text.substr(colon + 1), 10, kMaxPeekWords);
    if (!n || *n == 0)
      fail("word count " + quoted(text.substr(colon + 1)) + " is not a number from 1 to " +
           std::to_string(kMaxPeekWords));
    p.words = static_cast<unsigned>(*n);
    // Tells "OUT_Reg:1" from "OUT_Reg": `words` is 1 in both, but only the second may be read at
    // the symbol's own size.
    p.words_given = true;
  }
  // A C symbol never starts with a digit, so anything that does is an address.
  if (is_digit(where[0])) {
    // The prefix is optional only if the first digit is 0 to 9: "20000000" is an address, while
    // "E0000000" is taken as a symbol and needs its 0x.
    if (where.starts_with("0x") || where.starts_with("0X")) where = where.substr(2);
    const auto a = parse_unsigned(where, 16, 0xFFFF'FFFF);
    if (!a) fail("address " + quoted(text.substr(0, colon)) + " is not a 32-bit hex number");
    if (*a % 4 != 0) fail("address " + quoted(text.substr(0, colon)) + " is not word-aligned");
    // Checks the address of the last word, in 64 bits so that the sum cannot wrap: 0xFFFFFFFC with
    // 1 word passes, with 2 it reaches 0x100000000 and fails.
    if (*a + 4ull * (p.words - 1) > 0xFFFF'FFFCull) fail("the words run past the end of memory");
    p.address = static_cast<std::uint32_t>(*a);
  } else {
    // Checks the characters only. Whether the name exists is settled in run_board, which tries the
    // chip's registers before the firmware's symbols.
    for (char c : where)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'))
        fail("symbol " + quoted(where) + " is not a name");
    p.symbol = std::string(where);
  }
  return p;
}

}  // namespace sim
