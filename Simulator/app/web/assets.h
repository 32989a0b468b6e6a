// The page's files (web/ in the source tree), built into boardsim.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace sim::web {

struct Asset {
  std::string_view path;  // as requested: "/index.html", "/app.js"
  std::span<const unsigned char> bytes;
};

// Every file of web/, generated at build time from the files themselves.
std::span<const Asset> assets();
// The Content-Type of a path, by its extension.
std::string_view content_type(std::string_view path);

}  // namespace sim::web
