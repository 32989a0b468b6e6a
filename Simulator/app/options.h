// boardsim's command-line values: what each option means and the parsers that read them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_spec.h"
#include "board/output_board.h"
#include "session/session.h"
#include "session/times.h"
#include "soc/time.h"

namespace sim {

// The inputs (RxByte, UartRx, PinHold, Fault) are the session's: --uart-rx AT:BYTES or
// AT:@FILE, --pin LABEL=low|open@FROM[-TO], --fault pll-no-lock | pll-running[:MUL].

// --peek ADDR[:WORDS]: an address or a firmware symbol, read when the run ends.
struct Peek {
  std::optional<std::uint32_t> address;  // set when given as a number
  std::string symbol;                    // set otherwise
  unsigned words = 1;
  bool words_given = false;  // ADDR:WORDS; a symbol without it is read at its own size
  std::string text;          // as given, for the report
};

inline constexpr unsigned kMaxPeekWords = 4096;
// Largest --max-cycles: 10^13 cycles, about 14 days of core time at 8 MHz, well inside the
// clock's range at any HCLK.
inline constexpr std::uint64_t kMaxBareCycles = 10'000'000'000'000ULL;

// AT:BYTES, BYTES comma-separated, each two hex digits with an optional mark:
// f framing error, n noise, b break ("1s:41,42f,00b"); or AT:@FILE ("1s:@input.bin").
UartRx parse_uart_rx(std::string_view text);
// LABEL=low|open@FROM[-TO] ("PC14=low@1s-2s", "LED_1__3_=low@500ms"), LABEL one of the
// switches of `board` by label or by pin name (the label is kept).
PinHold parse_pin_hold(std::string_view text, const BoardSpec& board = output_board());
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

}  // namespace sim
