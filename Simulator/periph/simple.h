// Register blocks with no behaviour beyond their table: PWR (low-power modes are not entered)
// and DBGMCU (the identity code; freeze bits stored, nothing debugs the part).
#pragma once

#include <cstdint>
#include <span>

#include "periph/device.h"

namespace sim {

class SimpleDevice final : public RegisterDevice {
 public:
  SimpleDevice(std::span<const Reg> regs, const Reporter& report) : RegisterDevice(regs, report) {}
};

// DBGMCU IDCODE: DEV_ID 0x440, REV_ID 0x1000.
inline constexpr std::uint32_t kDbgmcuIdcode = 0x1000'0440;

std::span<const Reg> pwr_registers();
std::span<const Reg> dbgmcu_registers();

}  // namespace sim
