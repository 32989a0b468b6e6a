// Handler helpers shared by every kind: operand fields, PC as read, N and Z (included by cpu.cpp).
#pragma once

// Static helpers that instruction handlers inherit to pull operands out of the halfword and the
// core's registers.
struct Cpu::ExecBase {
  using R = unsigned;

  static std::uint32_t lo(std::uint16_t op, int shift) { return (op >> shift) & 7; }
  // regs_.pc already stands one halfword past the instruction's start, so this yields its address
  // + 4.
  static std::uint32_t pcval(const Cpu& c) { return c.regs_.pc + 2; }
  static std::uint32_t hi(const Cpu& c, unsigned r) { return r == 15 ? pcval(c) : c.regs_.r[r]; }
  static void nz(Cpu& c, std::uint32_t r) {
    // Sign-extended to 64 bits: 0x80000000 is stored as 0xFFFFFFFF80000000, and zero stays zero.
    c.regs_.nz =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(r)));
  }
  static unsigned bits8(unsigned x) { return kBitCount[x & 0xFF]; }
  static constexpr std::array<std::uint8_t, 256> kBitCount = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
      t[i] = static_cast<std::uint8_t>((i & 1) + (i >> 1 & 1) + (i >> 2 & 1) + (i >> 3 & 1) +
                                       (i >> 4 & 1) + (i >> 5 & 1) + (i >> 6 & 1) + (i >> 7 & 1));
    return t;
  }();
};
