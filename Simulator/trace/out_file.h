// A write-only file with a large in-memory buffer, so trace writers cost little per record.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace sim::trace {

class OutFile {
 public:
  // Opens (truncates) `path`; throws std::runtime_error naming the file and the reason.
  explicit OutFile(const std::string& path);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  void write(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) flush();
  }
  void put(char c) {
    buf_.push_back(c);
    if (buf_.size() >= kFlushAt) flush();
  }
  // Writes the buffer out to the file; throws std::runtime_error when the file cannot take it.
  void flush();
  // Flushes and closes; throws like flush() (a full disk is reported, not lost). Idempotent.
  void close();
  const std::string& path() const { return path_; }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;
  std::string path_;
  std::FILE* f_ = nullptr;
  std::string buf_;
};

}  // namespace sim::trace
