// Compile-time expansion of the Thumb pattern table into a dense 1024-entry decode table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::decode {

struct Pattern {
  std::uint16_t mask = 0;   // fixed bits
  std::uint16_t value = 0;  // their values
};

// "0100000101mmmddd" -> mask/value of the fixed bits.
consteval Pattern parse(const char (&s)[17]) {
  Pattern p;
  for (int i = 0; i < 16; ++i) {
    const auto bit = static_cast<std::uint16_t>(1u << (15 - i));
    if (s[i] == '0' || s[i] == '1') {
      p.mask |= bit;
      if (s[i] == '1') p.value |= bit;
    }
  }
  return p;
}

struct Entry {
  const char* id;
  const char* name;
  const char* pattern;
  const char* format;
  Pattern p;
};

inline constexpr Entry kEntries[] = {
#define INST(id, name, pattern, format) {#id, name, pattern, format, parse(pattern)},
#define INST_SLOT INST
#define INST32(id, name, first, second, format)
#include "cpu/thumb.inc"
#undef INST32
#undef INST_SLOT
#undef INST
};
inline constexpr std::size_t kNumEntries = std::size(kEntries);
inline constexpr std::uint8_t kNone = 0xFF;
static_assert(kNumEntries < kNone);

inline constexpr std::uint16_t kTopMask = 0xFFC0;  // the ten bits that index the dense table

// For each top-ten-bit slot, the first entry whose fixed top bits match (kNone: undefined).
inline constexpr std::array<std::uint8_t, 1024> kSlots = [] {
  std::array<std::uint8_t, 1024> t{};
  for (unsigned s = 0; s < 1024; ++s) {
    t[s] = kNone;
    const auto op = static_cast<std::uint16_t>(s << 6);
    for (std::size_t i = 0; i < kNumEntries; ++i) {
      const Pattern p = kEntries[i].p;
      if ((op & p.mask & kTopMask) == (p.value & kTopMask)) {
        t[s] = static_cast<std::uint8_t>(i);
        break;
      }
    }
  }
  return t;
}();

// A slot resolves to one entry; an entry with fixed low bits must be the only candidate of its
// slot, because the handler checks those bits and otherwise treats the opcode as undefined.
consteval bool slots_unambiguous() {
  for (unsigned s = 0; s < 1024; ++s) {
    if (kSlots[s] == kNone || (kEntries[kSlots[s]].p.mask & ~kTopMask) == 0) continue;
    const auto op = static_cast<std::uint16_t>(s << 6);
    for (std::size_t i = kSlots[s] + 1; i < kNumEntries; ++i) {
      const Pattern p = kEntries[i].p;
      if ((op & p.mask & kTopMask) == (p.value & kTopMask)) return false;
    }
  }
  return true;
}
static_assert(slots_unambiguous(), "an entry with fixed low bits shadows a later one");

// The entry that decodes op, or kNone.
constexpr std::uint8_t lookup(std::uint16_t op) {
  const std::uint8_t e = kSlots[op >> 6];
  if (e == kNone || (op & kEntries[e].p.mask) != kEntries[e].p.value) return kNone;
  return e;
}

// Value of the field named `letter` in op (bits in pattern order).
constexpr std::uint32_t field(const char* pattern, char letter, std::uint16_t op) {
  std::uint32_t v = 0;
  for (int i = 0; i < 16; ++i)
    if (pattern[i] == letter) v = (v << 1) | ((op >> (15 - i)) & 1u);
  return v;
}
constexpr int field_width(const char* pattern, char letter) {
  int w = 0;
  for (int i = 0; i < 16; ++i) w += pattern[i] == letter;
  return w;
}

// 32-bit instructions: both halfwords' patterns, matched in table order.
struct Entry32 {
  const char* id;
  const char* name;
  const char* first;
  const char* second;
  const char* format;
  Pattern p1, p2;
};

inline constexpr Entry32 kEntries32[] = {
#define INST(id, name, pattern, format)
#define INST_SLOT INST
#define INST32(id, name, first, second, format) \
  {#id, name, first, second, format, parse(first), parse(second)},
#include "cpu/thumb.inc"
#undef INST32
#undef INST_SLOT
#undef INST
};
inline constexpr std::size_t kNumEntries32 = std::size(kEntries32);

enum : std::uint8_t {
#define INST(id, name, pattern, format)
#define INST_SLOT INST
#define INST32(id, name, first, second, format) kIdx32_##id,
#include "cpu/thumb.inc"
#undef INST32
#undef INST_SLOT
#undef INST
};

// The 32-bit entry that decodes op:op2, or kNone.
constexpr std::uint8_t lookup32(std::uint16_t op, std::uint16_t op2) {
  for (std::size_t i = 0; i < kNumEntries32; ++i) {
    const Entry32& e = kEntries32[i];
    if ((op & e.p1.mask) == e.p1.value && (op2 & e.p2.mask) == e.p2.value)
      return static_cast<std::uint8_t>(i);
  }
  return kNone;
}

// Value of the field `letter` across both halfwords (first, then second, bits in order).
constexpr std::uint32_t field32(const Entry32& e, char letter, std::uint16_t op,
                                std::uint16_t op2) {
  std::uint32_t v = 0;
  for (int i = 0; i < 16; ++i)
    if (e.first[i] == letter) v = (v << 1) | ((op >> (15 - i)) & 1u);
  for (int i = 0; i < 16; ++i)
    if (e.second[i] == letter) v = (v << 1) | ((op2 >> (15 - i)) & 1u);
  return v;
}

}  // namespace sim::decode
