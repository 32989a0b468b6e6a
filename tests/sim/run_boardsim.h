// Test helper: runs the boardsim executable with arguments and collects status and output.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace simtest {

struct Result {
  int status;
  std::string out, err;
};

inline Result boardsim(const std::string& args) {
  // One file per process and call: ctest runs the cases in parallel.
  static int calls = 0;
  const std::string errfile = ::testing::TempDir() + "boardsim_stderr_" + std::to_string(getpid()) +
                              "_" + std::to_string(++calls) + ".txt";
  const std::string cmd = std::string(BOARDSIM_EXE) + " " + args + " 2>" + errfile;
  Result r{};
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream e(errfile);
  r.err.assign(std::istreambuf_iterator<char>(e), {});
  std::remove(errfile.c_str());
  return r;
}

inline bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

}  // namespace simtest
