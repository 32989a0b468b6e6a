// Board files: a BoardSpec read from JSON, every field checked and each error placed by its path.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "board/board_spec.h"

namespace sim {
namespace {

using Json = nlohmann::json;

// Reads a board description from disk or from text and builds a checked BoardSpec. The file path
// goes through a size-limited read into the text parser, which turns JSON into a document and
// walks it with a reader that validates each field as it is taken. A final consistency check then
// looks at the finished spec. Failures found on the way leave as std::invalid_argument, prefixed
// with the origin and, for field errors, the JSON path. Sections that others refer to are read
// first: LED lines before LEDs, LEDs before slot marks.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Walks one board document; every error names the origin and the JSON path of the field.
class Reader {
 public:
  explicit Reader(const std::string& origin) : origin_(origin) {}

  [[noreturn]] void fail(const std::string& path, const std::string& what) const {
    throw std::invalid_argument(origin_ + ": " + (path.empty() ? "" : path + ": ") + what);
  }
  [[noreturn]] void bad(const std::string& path, const Json& value, const std::string& what) const {
    fail(path, shown(value) + " " + what);
  }

  // `v` must be an object with every field of `required` and no field outside both lists.
  void fields(const Json& v, const std::string& path, std::initializer_list<const char*> required,
              std::initializer_list<const char*> optional = {}) const {
    // The document itself has an empty path, so the message calls it "board".
    if (!v.is_object()) bad(path.empty() ? "board" : path, v, "is not an object");
    std::string known;
    for (const auto* list : {&required, &optional})
      for (const char* f : *list) known += std::string(known.empty() ? "" : ", ") + f;
    // Unknown fields are looked for before missing ones, so a misspelt required field is reported
    // by the name in the file, next to the list of accepted names.
    for (const auto& [key, value] : v.items()) {
      bool ok = false;
      for (const auto* list : {&required, &optional})
        for (const char* f : *list) ok = ok || key == f;
      if (!ok) fail(join(path, key), "unknown field (" + known + ")");
    }
    for (const char* f : required)
      if (!v.contains(f)) fail(path, std::string("missing field \"") + f + "\"");
  }

  std::string name(const Json& v, const std::string& path) const {
    if (!v.is_string()) bad(path, v, "is not a string");
    const std::string s = v.get<std::string>();
    if (s.empty()) fail(path, "empty name");
    // The range leaves out the space and control characters, and also the bytes of any multi-byte
    // UTF-8 character, which are 0x80 or higher.
    for (const unsigned char c : s)
      if (c < 0x21 || c > 0x7E) bad(path, v, "is not a name (printable ASCII, no spaces)");
    return s;
  }

  PinRef pin(const Json& v, const std::string& path) const {
    if (!v.is_string()) bad(path, v, "is not a pin (PA0..PF15)");
    const auto p = parse_pin(v.get<std::string>());
    if (!p) bad(path, v, "is not a pin (PA0..PF15)");
    return *p;
  }

  std::uint64_t integer(const Json& v, const std::string& path, std::uint64_t lo,
                        std::uint64_t hi) const {
    std::string range = "(";  // built in steps: GCC 12 misreads "(" + std::string (-Wrestrict)
    range += std::to_string(lo);
    range += " to ";
    range += std::to_string(hi);
    range += ")";
    // A number written with a fraction or exponent is refused even when its value is whole, such
    // as 9600.0.
    if (!v.is_number_integer()) bad(path, v, "is not a whole number " + range);
    // The parser keeps non-negative numbers unsigned: any other integer is negative.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() < lo || v.get<std::uint64_t>() > hi)
      bad(path, v, "is out of range " + range);
    return v.get<std::uint64_t>();
  }

  // A 16-bit port value: a number, or text in hex ("0xE000").
  std::uint16_t word16(const Json& v, const std::string& path) const {
    // Numbers take the range check of integer(), so the narrowing cast loses nothing.
    if (v.is_number_integer()) return static_cast<std::uint16_t>(integer(v, path, 0, 0xFFFF));
    const std::string what = "is not a 16-bit value (0 to 65535, or \"0x0000\" to \"0xFFFF\")";
    if (!v.is_string()) bad(path, v, what);
    const std::string s = v.get<std::string>();
    // Three to six characters leave one to four hex digits after the prefix, so the value below
    // cannot exceed 0xFFFF.
    if (s.size() < 3 || s.size() > 6 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
      bad(path, v, what);
    unsigned value = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
      const char c = s[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) bad(path, v, what);
      // Each digit moves the earlier ones up by four bits: "0xE0" gives 14, then 14 * 16 + 0 =
      // 224.
      value = value * 16 + unsigned(d);
    }
    return static_cast<std::uint16_t>(value);
  }

  Port port(const Json& v, const std::string& path) const {
    // The position in this list becomes the Port value, so its order must follow the enum; F comes
    // right after C, at index 3.
    static constexpr char kLetters[kPortCount] = {'A', 'B', 'C', 'F'};
    if (v.is_string() && v.get<std::string>().size() == 1)
      for (unsigned i = 0; i < kPortCount; ++i)
        if (v.get<std::string>()[0] == kLetters[i]) return static_cast<Port>(i);
    bad(path, v, "is not a port (A, B, C or F)");
  }

  const Json& array(const Json& v, const std::string& path, std::size_t max) const {
    if (!v.is_array()) bad(path, v, "is not an array");
    // The size is checked before the caller reads an entry, which bounds the work and the length
    // of the resulting lists.
    if (v.size() > max)
      fail(path, std::to_string(v.size()) + " entries (at most " + std::to_string(max) + ")");
    return v;
  }

  BoardSpec::Wire wire(const Json& v, const std::string& path) const {
    // Must come first: indexing a const JSON object with a key it lacks is undefined in nlohmann,
    // so both fields have to be known to exist.
    fields(v, path, {"name", "pin"});
    return {name(v["name"], path + ".name"), pin(v["pin"], path + ".pin")};
  }

  static std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }
  static std::string at(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
  }

 private:
  // The value as it stands in the file, cut short if long.
  static std::string shown(const Json& v) {
    std::string s = v.dump();
    // 57 characters plus the three dots keep the text at 60.
    if (s.size() > 60) s = s.substr(0, 57) + "...";
    return s;
  }
  // Held by reference, so the string given to the constructor must outlive the Reader.
  const std::string& origin_;
};

BoardSpec read_spec(const Json& doc, const Reader& r) {
  // Guarantees the three required fields, so they can be indexed below without a test; the
  // optional ones are each guarded by contains().
  r.fields(doc, "", {"name", "gates", "serial"}, {"led_lines", "leds", "switches", "slot_marks"});
  BoardSpec b;
  b.name = r.name(doc["name"], "name");

  const Json& gates = r.array(doc["gates"], "gates", BoardSpec::kMaxGates);
  // The array check sets just an upper limit, so an empty list has to be refused here.
  if (gates.empty()) r.fail("gates", "no gate (1 to " + std::to_string(BoardSpec::kMaxGates) + ")");
  for (std::size_t i = 0; i < gates.size(); ++i)
    b.gates.push_back(r.wire(gates[i], r.at("gates", i)));

  if (doc.contains("led_lines")) {
    const Json& lines = r.array(doc["led_lines"], "led_lines", 64);
    for (std::size_t i = 0; i < lines.size(); ++i)
      b.led_lines.push_back(r.wire(lines[i], r.at("led_lines", i)));
  }
  if (doc.contains("leds")) {
    const Json& leds = r.array(doc["leds"], "leds", 64);
    for (std::size_t i = 0; i < leds.size(); ++i) {
      const std::string path = r.at("leds", i);
      r.fields(leds[i], path, {"name", "anode", "cathode"});
      // Turns an LED line's name into its index in `led_lines`. The names passed over are
      // collected, so a failed search can list the valid ones; a file with LEDs but no lines gets
      // "none given".
      const auto line = [&](const char* field) {
        const std::string p = path + "." + field;
        const std::string n = r.name(leds[i][field], p);
        std::string names;
        for (std::size_t l = 0; l < b.led_lines.size(); ++l) {
          if (b.led_lines[l].name == n) return static_cast<unsigned>(l);
          names += (l ? ", " : "") + b.led_lines[l].name;
        }
        r.bad(p, leds[i][field],
              "is not an LED line (" + (names.empty() ? "none given" : names) + ")");
      };
      b.leds.push_back({r.name(leds[i]["name"], path + ".name"), line("anode"), line("cathode")});
    }
  }
  if (doc.contains("switches")) {
    const Json& sw = r.array(doc["switches"], "switches", kPortCount * 16);
    for (std::size_t i = 0; i < sw.size(); ++i) {
      const std::string path = r.at("switches", i);
      r.fields(sw[i], path, {"label", "pin"});
      b.switches.push_back(
          {r.name(sw[i]["label"], path + ".label"), r.pin(sw[i]["pin"], path + ".pin")});
    }
  }
  if (doc.contains("slot_marks")) {
    const Json& marks = r.array(doc["slot_marks"], "slot_marks", 64);
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const std::string path = r.at("slot_marks", i);
      const Json& m = marks[i];
      r.fields(m, path, {"port", "mask", "value", "slot"});
      // The slot stays 0 until its own checks further down have passed.
      BoardSpec::SlotMark mark{r.port(m["port"], path + ".port"),
                               r.word16(m["mask"], path + ".mask"),
                               r.word16(m["value"], path + ".value"), 0};
      // The board compares the masked latch with this value, so a bit outside the mask could never
      // match: with mask 0xE000, a value of 0x2001 would leave the mark dead.
      if ((mark.value & ~mark.mask) != 0)
        r.bad(path + ".value", m["value"], "has bits outside the mask");
      // Also protects the next line, where size() - 1 on an empty list would wrap to a huge upper
      // limit.
      if (b.leds.empty()) r.fail(path + ".slot", "no LED, so no slot to mark");
      mark.slot = static_cast<unsigned>(r.integer(m["slot"], path + ".slot", 0, b.leds.size() - 1));
      b.slot_marks.push_back(mark);
    }
  }
  const Json& serial = doc["serial"];
  r.fields(serial, "serial", {"tx", "rx", "baud"});
  b.serial.tx = r.wire(serial["tx"], "serial.tx");
  b.serial.rx = r.wire(serial["rx"], "serial.rx");
  b.serial.baud = static_cast<std::uint32_t>(
      r.integer(serial["baud"], "serial.baud", BoardSpec::kMinBaud, BoardSpec::kMaxBaud));
  return b;
}

}  // namespace

BoardSpec parse_board_json(std::string_view text, const std::string& origin) {
  const Reader r(origin);
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // Where it went wrong, as line and column; nlohmann's byte is one past the offending one.
    std::size_t line = 1, col = 1;
    const std::size_t upto = std::min<std::size_t>(e.byte ? e.byte - 1 : 0, text.size());
    for (std::size_t i = 0; i < upto; ++i) {
      if (text[i] == '\n')
        line++, col = 1;
      else
        col++;
    }
    std::string what = e.what();
    // Drops the library's own prefix, so the message does not give the position twice.
    if (const auto p = what.find("syntax error"); p != std::string::npos) what = what.substr(p);
    r.fail("", "line " + std::to_string(line) + ", column " + std::to_string(col) +
                   ": not valid JSON (" + what + ")");
  }
  BoardSpec spec = read_spec(doc, r);
  try {
    // Covers rules that span several fields, which the field-by-field reading does not compare.
    // The error is thrown again through the reader so that it names the origin.
    check(spec);
  } catch (const std::invalid_argument& e) {
    r.fail("", e.what());
  }
  return spec;
}

BoardSpec read_board_file(const std::string& path) {
  const auto fail = [&](const std::string& why) { throw std::invalid_argument(path + ": " + why); };
  errno = 0;
  // The owner closes the file on the throwing paths as well; a null pointer from a failed open is
  // not passed to fclose.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                          std::fclose);
  if (!f) fail(std::string("cannot open: ") + std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    // Tested after each block, so an oversized file is given up early instead of being read whole.
    // Exactly 1048576 bytes still pass.
    if (text.size() > kMaxFileBytes) fail("larger than 1 MiB, not a board file");
    if (n < sizeof buf) break;
  }
  // A short read ends the loop both at the end of the file and on an error; this tells them apart,
  // so a partly read file is not parsed as if complete.
  if (std::ferror(f.get())) fail(std::string("cannot read: ") + std::strerror(errno));
  return parse_board_json(text, path);
}

}  // namespace sim
