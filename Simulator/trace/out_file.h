// A write-only file with a large in-memory buffer, so trace writers cost little per record.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim::trace {

// A trace file that cannot be opened or written: "cannot write PATH: REASON". The path lets
// the caller say which output it was.
class WriteError : public std::runtime_error {
 public:
  WriteError(const std::string& path, const std::string& why)
      : std::runtime_error("cannot write " + path + ": " + why), path_(path) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class OutFile {
 public:
  // Opens (truncates) `path`; throws WriteError.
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
  // Writes the buffer out to the file; throws WriteError when the file cannot take it.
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
