// Register tables of PWR and DBGMCU.
#include "periph/simple.h"

#include <array>

namespace sim {
namespace {

// PWR CR: LPDS 0, PDDS 1, CWUF 2 and CSBF 3 (write-only clears), DBP 8. CSR: WUF 0, SBF 1
// (read-only; standby never happens here), EWUP1 8, EWUP2 9.
constexpr std::array<Reg, 2> kPwr{{
    {.offset = 0x00, .name = "CR", .bits = 0x10F, .write_only = 0xC},
    {.offset = 0x04, .name = "CSR", .bits = 0x303, .read_only = 0x3},
}};

// DBGMCU: IDCODE read-only; CR DBG_STOP 1, DBG_STANDBY 2; APB1_FZ and APB2_FZ freeze bits.
constexpr std::array<Reg, 4> kDbgmcu{{
    {.offset = 0x00, .name = "IDCODE", .reset = kDbgmcuIdcode, .bits = ~0u, .read_only = ~0u},
    {.offset = 0x04, .name = "CR", .bits = 0x6},
    {.offset = 0x08, .name = "APB1_FZ", .bits = 0x0020'1D33},
    {.offset = 0x0C, .name = "APB2_FZ", .bits = 0x0007'0800},
}};

}  // namespace

std::span<const Reg> pwr_registers() {
  return kPwr;
}
std::span<const Reg> dbgmcu_registers() {
  return kDbgmcu;
}

}  // namespace sim
