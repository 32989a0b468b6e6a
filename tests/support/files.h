// Test helper: a whole file as bytes.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

// The file's content; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace testsupport
