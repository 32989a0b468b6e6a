// The base of the core's system control space devices: word accesses only.
#pragma once

#include <cstdint>
#include <span>

#include "periph/device.h"
#include "soc/bus.h"

namespace sim {

// NVIC, SysTick and SCB take word accesses only; a byte or halfword access is a bus fault.
class ScsDevice : public RegisterDevice {
 protected:
  ScsDevice(std::span<const Reg> regs, const Reporter& report, Bus& bus)
      : RegisterDevice(regs, report), bus_(bus) {}

 private:
  bool accepts(std::uint32_t, unsigned size, bool) final {
    if (size == 4) return true;
    bus_.signal_bus_error();
    return false;
  }

  Bus& bus_;
};

}  // namespace sim
