// Simulated time as people write and read it: "500ms" in, seconds and "1.500000 s" out; and the
// small text helpers every option parser shares.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "soc/time.h"

namespace sim {

// Malformed option or argument text; the message names the bad text and what was expected.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "text" with its quotes, for messages that name bad input.
std::string quoted(std::string_view s);
bool is_digit(char c);
// All of `s` as an unsigned number in `base` (10 or 16, no prefix); nullopt when empty,
// malformed or above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base, std::uint64_t max);

// DURATION: a whole or decimal number and a unit: ns, us, ms, s, m or h ("500ms", "1.5s",
// "2m"), or 0 alone. Throws ParseError.
Time parse_duration(std::string_view text);
// A number of seconds, rounded to the nearest tick; ParseError for a negative, NaN or
// too long one.
Time time_from_seconds(double s);
double to_seconds(Time t);
// Formats a duration in seconds with enough digits for the shortest unit ("1.500000 s").
std::string format_seconds(Time t);

}  // namespace sim
