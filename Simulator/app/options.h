// boardsim's command-line values: what each option means and the parsers that read them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/events.h"
#include "soc/time.h"

namespace sim {

// Malformed option text; the message names the bad text and what was expected.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RxByte {
  std::uint8_t value = 0;
  sim::RxMark mark = sim::RxMark::None;  // how the peer spoils it
  bool operator==(const RxByte&) const = default;
};

// --uart-rx AT:BYTES: the peer starts sending at AT, one frame after another. Bursts go out
// in order of AT; one that overlaps an earlier burst follows it back to back.
// AT:@FILE sends a file's bytes instead, at most kMaxUartRxFile; the file is read when the run
// starts.
struct UartRx {
  sim::Time at = 0;
  std::vector<RxByte> bytes;
  std::string file;  // set for AT:@FILE (bytes then empty)
};

// --pin LABEL=low|open@FROM[-TO]: a switch to ground on an input line.
struct PinHold {
  std::string label;  // LED_1__3_ or LED_2__4_ (PC13 / PC14 are mapped to these)
  bool low = true;
  sim::Time from = 0;
  std::optional<sim::Time> to;
};

// --fault pll-no-lock | pll-running[:MUL]: MUL is the running PLL's multiplier on HSI/2.
struct Fault {
  enum class Kind { PllNoLock, PllRunning } kind = Kind::PllNoLock;
  std::optional<unsigned> pll_mul;  // PllRunning only; none: the simulator's default
  bool operator==(const Fault&) const = default;
};

// --peek ADDR[:WORDS]: an address or a firmware symbol, read when the run ends.
struct Peek {
  std::optional<std::uint32_t> address;  // set when given as a number
  std::string symbol;                    // set otherwise
  unsigned words = 1;
  bool words_given = false;  // ADDR:WORDS; a symbol without it is read at its own size
  std::string text;          // as given, for the report
};

inline constexpr unsigned kMaxPeekWords = 4096;
// Largest --uart-rx AT:@FILE: 16 MiB, as for an image (nearly 3 hours of the serial line).
inline constexpr std::size_t kMaxUartRxFile = 16u << 20;
// Largest --max-cycles: 10^13 cycles, about 14 days of core time at 8 MHz, well inside the
// clock's range at any HCLK.
inline constexpr std::uint64_t kMaxBareCycles = 10'000'000'000'000ULL;

// DURATION: a whole or decimal number and a unit: us, ms, s or m ("500ms", "1.5s", "2m").
sim::Time parse_duration(std::string_view text);
// AT:BYTES, BYTES comma-separated, each two hex digits with an optional mark:
// f framing error, n noise, b break ("1s:41,42f,00b"); or AT:@FILE ("1s:@input.bin").
UartRx parse_uart_rx(std::string_view text);
// LABEL=low|open@FROM[-TO] ("PC14=low@1s-2s", "LED_1__3_=low@500ms").
PinHold parse_pin_hold(std::string_view text);
// pll-no-lock, pll-running or pll-running:MUL with MUL 2..16.
Fault parse_fault(std::string_view text);
// Decimal or 0x-prefixed hexadecimal, 64 bits.
std::uint64_t parse_seed(std::string_view text);
// A cycle budget: decimal, 0..kMaxBareCycles.
std::uint64_t parse_cycles(std::string_view text);
// ADDR[:WORDS], ADDR hex (0x optional) or a symbol name; WORDS decimal, 1..kMaxPeekWords.
Peek parse_peek(std::string_view text);

// --vcd-timescale: 1ns, 10ns, 100ns or 1us, as nanoseconds per VCD time unit.
unsigned parse_vcd_timescale(std::string_view text);

// Formats a duration in seconds with enough digits for the shortest unit ("1.500000 s").
std::string format_seconds(sim::Time t);

}  // namespace sim
