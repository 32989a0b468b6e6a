// Text helpers shared by every layer: hex words for messages, JSON string literals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// "0x0800ABCD": eight upper-case digits, as messages and reports print addresses and words.
std::string hex(std::uint32_t v);

// Appends `s` as a JSON string literal: quotes, backslashes and control characters
// escaped; bytes that are not valid UTF-8 become \u00XX so the output stays valid JSON.
void append_json_string(std::string& out, std::string_view s);

// `s` as a JSON string literal (see append_json_string).
std::string json_string(std::string_view s);

}  // namespace sim
