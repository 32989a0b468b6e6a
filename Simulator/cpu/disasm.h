// Thumb disassembler over the same decode table the core executes from.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// True when op is the first halfword of a 32-bit instruction.
constexpr bool is_thumb32(std::uint16_t op) {
  return (op >> 11) >= 0b11101;
}

// Disassembles the instruction at `addr` (op2 is used only for 32-bit instructions).
// Unknown encodings read "udf (0x....)" / "undefined".
std::string disassemble(std::uint32_t addr, std::uint16_t op, std::uint16_t op2 = 0);

// Decode-table name of op ("ADC (reg)"), "undefined" when none matches.
const char* instruction_name(std::uint16_t op);

}  // namespace sim
