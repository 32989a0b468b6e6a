// Buffered trace output file.
#include "trace/out_file.h"

#include <cerrno>
#include <cstring>

namespace sim::trace {

OutFile::OutFile(const std::string& path) : path_(path) {
  f_ = std::fopen(path.c_str(), "wb");
  if (f_ == nullptr) throw WriteError(path, std::strerror(errno));
  buf_.reserve(kFlushAt + 4096);
}

OutFile::~OutFile() {
  try {
    close();
  } catch (...) {
    // Destructors cannot report; callers that care call close() themselves.
  }
}

void OutFile::flush() {
  if (f_ == nullptr || buf_.empty()) return;
  const std::size_t want = buf_.size();
  // Through stdio's own buffer too, so a reader of the file sees all of it.
  const bool ok = std::fwrite(buf_.data(), 1, want, f_) == want && std::fflush(f_) == 0;
  buf_.clear();
  if (!ok) throw WriteError(path_, std::strerror(errno ? errno : EIO));
}

void OutFile::close() {
  if (f_ == nullptr) return;
  std::FILE* f = f_;
  int err = 0;
  if (!buf_.empty()) {
    const std::size_t want = buf_.size();
    if (std::fwrite(buf_.data(), 1, want, f) != want) err = errno ? errno : EIO;
    buf_.clear();
  }
  if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
  f_ = nullptr;
  if (err != 0) throw WriteError(path_, std::strerror(err));
}

}  // namespace sim::trace
