// Simulated time as people write and read it: "500ms" in, seconds and "1.500000 s" out.
#pragma once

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

// DURATION: a whole or decimal number and a unit: us, ms, s or m ("500ms", "1.5s", "2m").
// Throws ParseError.
Time parse_duration(std::string_view text);
// A number of seconds, rounded to the nearest tick; ParseError for a negative, NaN or
// too long one.
Time time_from_seconds(double s);
double to_seconds(Time t);
// Formats a duration in seconds with enough digits for the shortest unit ("1.500000 s").
std::string format_seconds(Time t);

}  // namespace sim
