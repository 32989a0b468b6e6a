// Shared text helpers: JSON string literals (escapes, UTF-8 validation) and hex words.
#include "soc/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sim {
namespace {

TEST(Text, JsonStringsAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"/", R"("/")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},  // valid UTF-8 kept
      {"bad\xFF", R"("bad\u00ff")"},                      // not UTF-8
      {"cut\xE2\x82", R"("cut\u00e2\u0082")"},            // truncated sequence
      {"\xC0\xAF", R"("\u00c0\u00af")"},                  // overlong '/'
      {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},        // surrogate
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json_string(in), want) << in;
}

TEST(Text, HexIsEightUpperCaseDigits) {
  EXPECT_EQ(hex(0), "0x00000000");
  EXPECT_EQ(hex(0x0800ABCD), "0x0800ABCD");
  EXPECT_EQ(hex(0xFFFFFFFF), "0xFFFFFFFF");
}

}  // namespace
}  // namespace sim
