// The browser view's data: board state from events, frames and layout as JSON, page commands.
#include "app/web/page.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "session/times.h"

namespace sim::web {
namespace {

using nlohmann::json;

// A switch of `board` by label or pin name; nullptr when there is none.
const BoardSpec::Switch* find_switch(const BoardSpec& board, std::string_view name) {
  // Labels are searched over the whole board before the name is tried as a pin, so a label that
  // also reads as a pin name wins.
  for (const auto& sw : board.switches)
    if (sw.label == name) return &sw;
  // The parsed pins are compared, not the text, so the match doesn't depend on how the pin was
  // written.
  if (const auto pin = parse_pin(name))
    for (const auto& sw : board.switches)
      if (sw.pin == *pin) return &sw;
  return nullptr;
}

// Gives 0 to 15, or -1 for any other character; decode_typed tests for that before it uses the
// value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view speed_name(Speed s) {
  switch (s) {
    case Speed::X1:
      return "1";
    case Speed::X10:
      return "10";
    case Speed::X100:
      return "100";
    case Speed::Fast:
      return "fast";
  }
  return "1";
}

std::optional<Speed> parse_speed(std::string_view text) {
  // Matches against speed_name, so the words are spelled in one place only. The match is exact:
  // "10" is taken, "10x" or an empty text is not.
  for (const Speed s : {Speed::X1, Speed::X10, Speed::X100, Speed::Fast})
    if (speed_name(s) == text) return s;
  return std::nullopt;
}

unsigned speed_factor(Speed s) {
  switch (s) {
    case Speed::X1:
      return 1;
    case Speed::X10:
      return 10;
    case Speed::X100:
      return 100;
    case Speed::Fast:
      return 0;
  }
  return 1;
}

PageBoard::PageBoard(const BoardSpec& board)
    : gate_count_(std::min(board.gates.size(), BoardSpec::kMaxGates)),
      leds_(board.leds.size()),
      closed_(board.switches.size()) {
  // Kept in the order of board.switches, so index i means the same switch here, in closed_ and in
  // the layout's list.
  for (const auto& sw : board.switches) switch_pins_.push_back(pin_name(sw.pin));
}

std::vector<bool> PageBoard::gate_levels() const {
  std::vector<bool> levels(gate_count_);
  for (std::size_t n = 0; n < gate_count_; ++n) levels[n] = (gates_ >> n) & 1;
  return levels;
}

void PageBoard::apply(const BoardEvent& e) {
  std::visit(Overloaded{
                 [&](const GateEvent& g) {
                   // Gates count from 1: gate 3 is bit 2, mask 4. A number outside 1 to 64 must be
                   // dropped first, as shifting a 64-bit value by a negative amount or by 64 and
                   // more is undefined.
                   if (g.gate < 1 || g.gate > 64) return;
                   const std::uint64_t bit = std::uint64_t{1} << (g.gate - 1);
                   gates_ = g.high ? gates_ | bit : gates_ & ~bit;
                 },
                 [&](const LedEvent& l) {
                   // LED slots count from 0, unlike gates. The negative check has to come before
                   // the cast to an unsigned index.
                   if (l.led < 0 || l.led >= int(leds_.size())) return;
                   Led& led = leds_[std::size_t(l.led)];
                   // Only the change from lit to dark sets the time. A repeated dark event leaves
                   // it alone and so can't stretch the afterglow.
                   if (led.lit && !l.lit) led.dark_since = l.time;
                   led.lit = l.lit;
                   led.ever_lit = led.ever_lit || l.lit;
                 },
                 [&](const SwitchEvent& sw) {
                   // No early exit: every switch on this pin takes the new state.
                   for (std::size_t i = 0; i < switch_pins_.size(); ++i)
                     if (switch_pins_[i] == sw.pin) closed_[i] = sw.closed;
                 },
                 [&](const UartOutEvent& u) {
                   serial_.push_back({u.start, u.byte, false});
                   ++bytes_out_;
                 },
                 [&](const UartInEvent& u) {
                   serial_.push_back({u.time, u.byte, true});
                   ++bytes_in_;
                 },
                 [&](const CoreStopEvent& c) { stop_ = c.reason; },
                 [](const auto&) {},
             },
             e);
}

bool PageBoard::led_seen(std::size_t slot, Time now) const {
  if (slot >= leds_.size()) return false;
  const Led& led = leds_[slot];
  // dark_since starts at 0, so without ever_lit an LED that never conducted would look lit for the
  // first 20 ms. One that goes dark at 100 ms is still seen at 119 ms, but not at 120 ms.
  return led.lit || (led.ever_lit && now - led.dark_since < kPersistence);
}

std::vector<bool> PageBoard::leds_seen(Time now) const {
  std::vector<bool> seen(leds_.size());
  for (std::size_t i = 0; i < leds_.size(); ++i) seen[i] = led_seen(i, now);
  return seen;
}

std::vector<SerialByte> PageBoard::take_serial() {
  // The swap leaves serial_ empty, so each byte is handed out once; the running totals bytes_out_
  // and bytes_in_ are not reset.
  std::vector<SerialByte> taken;
  taken.swap(serial_);
  return taken;
}

std::string layout_json(const BoardSpec& board) {
  json j;
  j["board"] = board.name;
  j["gates"] = json::array();
  for (const auto& g : board.gates) j["gates"].push_back(g.name);
  j["leds"] = json::array();
  for (const auto& l : board.leds) j["leds"].push_back(l.name);
  j["switches"] = json::array();
  for (const auto& sw : board.switches)
    j["switches"].push_back({{"label", sw.label}, {"pin", pin_name(sw.pin)}});
  j["baud"] = board.serial.baud;
  return j.dump();
}

std::string frame_json(const Frame& f, std::span<const SerialByte> serial) {
  json j;
  j["t"] = to_seconds(f.sim_time);
  j["speed"] = f.speed;
  j["choice"] = speed_name(f.choice);
  j["paused"] = f.paused;
  j["state"] = f.state;
  std::string gates;  // "0100...": gate n at n-1
  for (const bool high : f.gates) gates += high ? '1' : '0';
  j["gates"] = gates;
  // LEDs and switches go out as arrays of true and false, while the gates above are one string.
  j["leds"] = f.leds;
  j["closed"] = f.closed;
  j["out"] = f.bytes_out;
  j["in"] = f.bytes_in;
  // [seconds, byte, 1 if sent to the board]
  json s = json::array();
  // Byte 65 sent to the board at 1.5 s becomes [1.5,65,1]. With no bytes the list is sent as [],
  // not null.
  for (const SerialByte& b : serial) s.push_back({to_seconds(b.time), b.byte, b.in ? 1 : 0});
  j["serial"] = std::move(s);
  return j.dump();
}

std::vector<std::uint8_t> decode_typed(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(static_cast<std::uint8_t>(text[i]));
      continue;
    }
    // Skips the second backslash here, and the loop's own step passes the first.
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.push_back('\\');
      ++i;
      continue;
    }
    // The length test comes first, so both digits exist before they are read. For \x4F this gives
    // 4 * 16 + 15 = 79.
    if (i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
        hex_digit(text[i + 3]) >= 0) {
      bytes.push_back(
          static_cast<std::uint8_t>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3])));
      i += 3;
      continue;
    }
    // The position counts bytes from 1, so a multi-byte character earlier in the text moves it
    // further along.
    throw CommandError("bad escape at character " + std::to_string(i + 1) +
                       ": use \\xNN (two hex digits) for a byte, \\\\ for a backslash");
  }
  return bytes;
}

Command parse_command(std::string_view text, const BoardSpec& board) {
  // The last argument turns off the parser's exceptions; bad text comes back as a discarded value
  // and is reported as a CommandError, the one type the /command handler catches.
  const json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) throw CommandError("not JSON");
  if (!j.is_object() || j.size() == 0) throw CommandError("not a JSON object with a command");
  // Every name present and an equal count together mean exactly these fields, so a message mixing
  // two commands is refused.
  const auto fields = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (!j.contains(n)) throw CommandError(std::string("missing field \"") + n + "\"");
    if (j.size() != names.size())
      throw CommandError("unexpected fields for this command (it takes " +
                         std::to_string(names.size()) + ")");
  };
  if (j.contains("switch")) {
    fields({"switch", "closed"});
    // Types are checked before get, which would otherwise throw the JSON library's own exception
    // instead of CommandError.
    if (!j["switch"].is_string() || !j["closed"].is_boolean())
      throw CommandError("switch: expected {\"switch\": LABEL, \"closed\": true|false}");
    const auto* sw = find_switch(board, j["switch"].get<std::string>());
    if (!sw)
      throw CommandError("switch: no switch \"" + j["switch"].get<std::string>() + "\" on board " +
                         board.name);
    // Passes on the board's label even when the page named the pin, so whoever takes the command
    // only has to look up labels.
    return SwitchCommand{sw->label, j["closed"].get<bool>()};
  }
  if (j.contains("send")) {
    fields({"send"});
    if (!j["send"].is_string()) throw CommandError("send: expected text");
    auto bytes = decode_typed(j["send"].get<std::string>());
    if (bytes.empty()) throw CommandError("send: no bytes");
    return SendCommand{std::move(bytes)};
  }
  if (j.contains("speed")) {
    fields({"speed"});
    // A number such as 10 without quotes ends as nullopt too and gets the same message as an
    // unknown word.
    const auto s =
        j["speed"].is_string() ? parse_speed(j["speed"].get<std::string>()) : std::nullopt;
    if (!s) throw CommandError("speed: expected \"1\", \"10\", \"100\" or \"fast\"");
    return SpeedCommand{*s};
  }
  if (j.contains("run")) {
    fields({"run"});
    if (!j["run"].is_boolean()) throw CommandError("run: expected true or false");
    return RunCommand{j["run"].get<bool>()};
  }
  throw CommandError("unknown command (switch, send, speed or run)");
}

}  // namespace sim::web
