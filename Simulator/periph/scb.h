// The system control block (CPUID, ICSR, AIRCR, SCR, CCR, SHPR2/3) as a register device.
#pragma once

#include <cstdint>
#include <functional>

#include "cpu/cpu.h"
#include "periph/problem.h"
#include "periph/scs.h"
#include "soc/bus.h"
#include "soc/mmio.h"

namespace sim {

// A view onto the core: pending bits, SCR and the system handlers' priorities live there.
// Word accesses only.
class Scb final : public ScsDevice {
 public:
  // From CPUID to the end of the SCS; the registers sit at 0x00..0x20 of the window.
  static constexpr std::uint32_t kBase = 0xE000ED00, kSize = 0x300;

  Scb(Cpu& cpu, Bus& bus, const Reporter& report);

  // The state lives in the core; Cpu::reset() clears it.
  void reset() override {}
  // Called on AIRCR.SYSRESETREQ (default: the core alone resets).
  void set_reset_request_handler(std::function<void()> h) { on_reset_request_ = std::move(h); }

 private:
  std::uint32_t on_read(int idx, std::uint32_t stored) override;
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  // VTOR's slot at 0x08: ARMv6-M reserves it (the Cortex-M0 has no vector table offset).
  const char* reserved_slot(std::uint32_t offset) const override {
    return offset == 0x08 ? "VTOR (0xE000ED08), a reserved slot on ARMv6-M: the Cortex-M0 has "
                            "no vector table offset register (the table is at 0, where SYSCFG "
                            "maps flash, SRAM or system memory); reads 0, writes are ignored"
                          : nullptr;
  }

  Cpu& cpu_;
  std::function<void()> on_reset_request_;
};

}  // namespace sim
