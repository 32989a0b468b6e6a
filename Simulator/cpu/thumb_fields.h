// Operand fields shared by the handlers, the decoder and the block builder: branch offsets and
// the PC-relative address of ADR and LDR (literal).
#pragma once

#include <cstdint>

namespace sim::thumb {

inline constexpr std::uint16_t kBranchToSelf = 0xE7FE;  // B .

// (PC & ~3) + imm8 * 4, PC as read (the instruction's address + 4).
constexpr std::uint32_t pc_relative(std::uint32_t pc, std::uint16_t op) {
  return (pc & ~3u) + (op & 0xFFu) * 4;
}
// Branch offsets, from the address + 4 (B, B (cond)) or the second halfword's + 2 (BL).
constexpr std::int32_t b_offset(std::uint16_t op) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(op & 0x7FF) << 21) >> 20;
}
constexpr std::int32_t bcond_offset(std::uint16_t op) {
  return static_cast<std::int8_t>(op & 0xFF) * 2;
}
constexpr std::int32_t bl_offset(std::uint16_t op, std::uint16_t op2) {
  const std::uint32_t s = (op >> 10) & 1, j1 = (op2 >> 13) & 1, j2 = (op2 >> 11) & 1;
  const std::uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
  const std::uint32_t imm =
      s << 24 | i1 << 23 | i2 << 22 | (op & 0x3FFu) << 12 | (op2 & 0x7FFu) << 1;
  return static_cast<std::int32_t>(imm << 7) >> 7;
}

}  // namespace sim::thumb
