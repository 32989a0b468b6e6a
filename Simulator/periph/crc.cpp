// CRC unit model.
#include "periph/crc.h"

#include <array>

namespace sim {
namespace {

// Models the CRC unit by running data written to DR through a bitwise remainder step; these
// enumerators index kRegs, so both must keep the same order.
enum : int { kDr, kIdr, kCr, kInit };
constexpr std::uint32_t kReset = 1u << 0, kRevIn = 3u << 5, kRevOut = 1u << 7;

constexpr std::array<Reg, 4> kRegs{{
    {.offset = 0x00, .name = "DR", .reset = ~0u, .bits = ~0u},
    {.offset = 0x04, .name = "IDR", .bits = 0xFF},
    {.offset = 0x08, .name = "CR", .bits = kReset | kRevIn | kRevOut, .write_only = kReset},
    {.offset = 0x10, .name = "INIT", .reset = ~0u, .bits = ~0u},
}};

}  // namespace

Crc::Crc(const Reporter& report) : RegisterDevice(kRegs, report) {}

std::uint32_t Crc::step(std::uint32_t crc, std::uint32_t data, unsigned bits) {
  // Lines the data up with the top bit, so bits above the low `bits` fall out: 8 bits of 0x12AB
  // become 0xAB000000.
  crc ^= bits >= 32 ? data : data << (32 - bits);
  for (unsigned i = 0; i < bits; ++i)
    crc = (crc & 0x8000'0000u) ? (crc << 1) ^ kPolynomial : crc << 1;
  return crc;
}

void Crc::on_write(int idx, std::uint32_t offset, const RegWrite& w) {
  if (idx == kDr) {
    // The write feeds the data through the unit; DR then holds the new remainder.
    const unsigned shift = 8 * (offset & 3);
    // A byte written at offset 1 has lanes 0xFF00 and shift 8, which leaves 0xFF and so 8 bits.
    const unsigned bits = w.lanes == ~0u ? 32 : (w.lanes >> shift) == 0xFFFF ? 16 : 8;
    value(kDr) = step(w.old, w.word >> shift, bits);
  } else if (idx == kCr) {
    // RESET is write-only and never stored, so it is looked for in the written word.
    if (w.word & kReset) value(kDr) = value(kInit);
    if (value(kCr) & (kRevIn | kRevOut))
      report(offset, true, "CR REV_IN/REV_OUT bit reversal not modelled; data fed as written");
  }
}

}  // namespace sim
