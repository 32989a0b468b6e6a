// Simulated time as text: the duration parser every front uses, and the seconds it reports.
#include "session/times.h"

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

namespace sim {

// Turns duration text such as 1.5s into ticks, and ticks back into seconds as a number or as text.
// parse_duration cuts its text into whole part, fraction and unit, has parse_unsigned convert the
// digit runs, and scales the result by the unit's row in kUnits. Bad input leaves parse_duration
// and time_from_seconds as a ParseError, while parse_unsigned returns nullopt and leaves the
// message to its caller. Both ways from input to a Time refuse kNever and above.
std::string quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.append(1, '"').append(s).append(1, '"');
  return q;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    int d = -1;
    if (is_digit(c)) {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    if (d < 0) return std::nullopt;
    // Tested before multiplying, so that v * base + d neither wraps nor passes max. With max 255
    // in base 10, the last digit of 256 meets v = 25 against (255 - 6) / 10 = 24 and is refused,
    // while 255 compares 25 with 25 and passes.
    if (v > (max - static_cast<std::uint64_t>(d)) / base) return std::nullopt;
    v = v * base + static_cast<std::uint64_t>(d);
  }
  return v;
}

namespace {

// A unit is `ticks` / `per` ticks: a nanosecond is not a whole number of them.
struct Unit {
  std::string_view name;
  Time ticks;
  Time per = 1;
};
constexpr std::array<Unit, 6> kUnits{{
    {"ns", kTicksPerUs, 1000},
    {"us", kTicksPerUs},
    {"ms", kTicksPerMs},
    {"s", kTicksPerSecond},
    {"m", 60 * kTicksPerSecond},
    {"h", 3600 * kTicksPerSecond},
}};

}  // namespace

Time parse_duration(std::string_view text) {
  // Throws on every call, so the code after a failed check can rely on that check having held.
  const auto fail = [&](const std::string& why) -> Time {
    throw ParseError("bad duration " + quoted(text) + ": " + why);
  };
  if (text.starts_with('-')) fail("cannot be negative (times count from the start of the run)");
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  const std::string_view whole = text.substr(0, i);
  std::string_view frac;
  if (i < text.size() && text[i] == '.') {
    const std::size_t start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    frac = text.substr(start, i - start);
    if (frac.empty()) fail("no digits after the decimal point");
  }
  if (whole.empty()) fail("expected a number, e.g. 500ms, 3s, 2m");
  const std::string_view unit_text = text.substr(i);
  // Zero is zero in any unit.
  if (unit_text.empty() && whole.find_first_not_of('0') == std::string_view::npos &&
      frac.find_first_not_of('0') == std::string_view::npos)
    return 0;
  if (unit_text.empty()) fail("missing unit (ns, us, ms, s, m or h)");
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits)
    if (u.name == unit_text) unit = &u;
  if (unit == nullptr) fail("unknown unit " + quoted(unit_text) + " (use ns, us, ms, s, m or h)");
  if (frac.size() > 9) fail("more than 9 decimal places");

  // frac has at most 9 digits here, so scale stays within 1000000000, and frac, with as many
  // digits as scale has zeros, is below it.
  std::uint64_t scale = 1;
  for (std::size_t k = 0; k < frac.size(); ++k) scale *= 10;
  const auto w = parse_unsigned(whole, 10, std::numeric_limits<std::uint64_t>::max());
  const auto f = frac.empty() ? std::optional<std::uint64_t>{0} : parse_unsigned(frac, 10, scale);
  if (!w || !f) fail("too long");
  // In ticks; a sub-tick remainder rounds down.
  using U128 = unsigned __int128;
  if (U128{*w} * unit->ticks / unit->per >= kNever)
    fail("too long (the clock lasts about 74 days)");
  // Whole and fraction as one number of 1/scale units (within 128 bits, the whole part being
  // bounded now), so that the one rounding down is of the sum.
  const U128 ticks = (U128{*w} * scale + *f) * unit->ticks / (U128{scale} * unit->per);
  if (ticks >= kNever) fail("too long (the clock lasts about 74 days)");
  return static_cast<Time>(ticks);
}

Time time_from_seconds(double s) {
  if (std::isnan(s) || s < 0) throw ParseError("not a time (times are 0 or more)");
  const long double ticks = std::round(static_cast<long double>(s) * kTicksPerSecond);
  // Checked before the cast, since converting an out-of-range floating value to an integer is
  // undefined. Infinity is refused here too.
  if (!(ticks < static_cast<long double>(kNever)))
    throw ParseError("too long (the clock lasts about 74 days)");
  return static_cast<Time>(ticks);
}

double to_seconds(Time t) {
  return static_cast<double>(t) / static_cast<double>(kTicksPerSecond);
}

std::string format_seconds(Time t) {
  const Time whole = t / kTicksPerSecond;
  // The remainder keeps whole seconds out of the six digits; anything under a microsecond is
  // dropped, not rounded.
  const Time us = (t % kTicksPerSecond) / kTicksPerUs;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64 " s", whole, us);
  return buf;
}

}  // namespace sim
