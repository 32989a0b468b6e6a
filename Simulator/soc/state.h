// The machine's state as bytes: a little-endian writer and a bounds-checked reader, with named,
// versioned sections so that a state from another build or a damaged file is refused by name.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sim {

// A state that cannot be read back: truncated, from another version, or not a state at all.
// The message names the section and what is wrong; the caller adds the file.
struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class StateWriter {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void b(bool v) { u8(v ? 1 : 0); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  // Any enum, as its underlying value (64 bits: wide enough for all of ours).
  template <class E>
  requires std::is_enum_v<E>
  void e(E v) { u64(static_cast<std::uint64_t>(v)); }
  void raw(std::span<const std::uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  // A length-prefixed block of bytes or text.
  void blob(std::span<const std::uint8_t> data) {
    u64(data.size());
    raw(data);
  }
  void str(std::string_view s) {
    u64(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }

  // Opens a section: its name, its layout version and (filled in by end()) its length.
  void begin(std::string_view name, std::uint32_t version) {
    str(name);
    u32(version);
    open_.push_back(bytes_.size());
    u64(0);
  }
  void end() {
    const std::size_t at = open_.back();
    open_.pop_back();
    const std::uint64_t len = bytes_.size() - at - 8;
    for (int i = 0; i < 8; ++i) bytes_[at + i] = static_cast<std::uint8_t>(len >> (8 * i));
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> open_;
};

class StateReader {
 public:
  explicit StateReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  bool b() {
    const std::uint8_t v = u8();
    if (v > 1) fail("a flag that is neither 0 nor 1");
    return v != 0;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  // An enum; values above `max` are refused (a damaged state must not make an invalid one).
  template <class E>
  requires std::is_enum_v<E> E e(E max) {
    const std::uint64_t v = u64();
    if (v > static_cast<std::uint64_t>(max)) fail("value " + std::to_string(v) + " out of range");
    return static_cast<E>(v);
  }
  void raw(std::span<std::uint8_t> out) {
    need(out.size());
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
  }
  // A length-prefixed block; `max` bounds what a damaged length may ask for.
  std::vector<std::uint8_t> blob(std::size_t max) {
    const std::uint64_t n = u64();
    if (n > max)
      fail("a block of " + std::to_string(n) + " bytes, more than " + std::to_string(max));
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    raw(v);
    return v;
  }
  std::string str(std::size_t max = 4096) {
    const std::vector<std::uint8_t> v = blob(max);
    return std::string(v.begin(), v.end());
  }
  // A count of records of at least `min_bytes` each: refused if the rest cannot hold them.
  std::size_t count(std::size_t min_bytes) {
    const std::uint64_t n = u64();
    if (min_bytes && n > remaining() / min_bytes)
      fail("a count of " + std::to_string(n) + " past the end");
    return static_cast<std::size_t>(n);
  }

  // Enters the section `name` at `version`: anything else there is an error naming both.
  void begin(std::string_view name, std::uint32_t version) {
    const std::size_t at = pos_;
    std::string got;
    try {
      got = str(64);
    } catch (const StateError&) {
      pos_ = at;
      throw StateError("truncated before section '" + std::string(name) + "'");
    }
    if (got != name)
      throw StateError("section '" + std::string(name) + "' expected, found '" + printable(got) +
                       "'");
    section_.push_back(std::string(name));
    const std::uint32_t v = u32();
    if (v != version)
      fail("layout version " + std::to_string(v) + ", this boardsim reads version " +
           std::to_string(version));
    const std::uint64_t len = u64();
    if (len > remaining())
      fail("truncated (" + std::to_string(remaining()) + " of " + std::to_string(len) + " bytes)");
    ends_.push_back(pos_ + static_cast<std::size_t>(len));
  }
  // Leaves the section, which must have been read to its end.
  void end() {
    if (pos_ != ends_.back()) fail("length does not match its contents");
    ends_.pop_back();
    section_.pop_back();
  }

  std::size_t remaining() const { return (ends_.empty() ? data_.size() : ends_.back()) - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  [[noreturn]] void fail(const std::string& what) const {
    throw StateError(section_.empty() ? what : "section '" + section_.back() + "': " + what);
  }

 private:
  void need(std::size_t n) const {
    if (n > remaining()) fail("truncated");
  }
  std::uint64_t get(int n) {
    need(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  static std::string printable(const std::string& s) {
    std::string out;
    for (const char c : s) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> ends_;
  std::vector<std::string> section_;
};

}  // namespace sim
