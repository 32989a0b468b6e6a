// SYSCFG model.
#include "periph/syscfg.h"

#include <array>

namespace sim {
namespace {

constexpr std::uint32_t kMemMode = 0x3;
constexpr std::array<Reg, 1> kRegs{{
    {.offset = 0x00, .name = "CFGR1", .bits = kMemMode},
}};

}  // namespace

Syscfg::Syscfg(const Reporter& report) : RegisterDevice(kRegs, report) {}

void Syscfg::reset() {
  reset_registers();
  notify();
}

bool Syscfg::sram_at_zero() const {
  return (value(0) & kMemMode) == kMemMode;
}

void Syscfg::notify() {
  if (sram_at_zero() == sram_at_zero_) return;
  sram_at_zero_ = sram_at_zero();
  if (on_remap_) on_remap_(sram_at_zero_);
}

void Syscfg::on_write(int idx, std::uint32_t offset, const RegWrite&) {
  if ((value(idx) & kMemMode) == 1)
    report(offset, true, "MEM_MODE 01 maps system memory at 0, which is not modelled; flash stays");
  notify();
}

}  // namespace sim
