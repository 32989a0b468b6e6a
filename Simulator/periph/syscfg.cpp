// SYSCFG model.
#include "periph/syscfg.h"

#include <array>

#include "periph/rcc.h"

namespace sim {
namespace {

constexpr std::uint32_t kMemMode = 0x3;
constexpr std::array<Reg, 1> kRegs{{
    {0x00, "CFGR1", 0, kMemMode},
}};

}  // namespace

Syscfg::Syscfg(const Rcc& rcc, const Reporter& report)
    : rcc_(rcc), regs_("SYSCFG", kRegs, report) {}

void Syscfg::reset() {
  regs_.reset();
  notify();
}

bool Syscfg::sram_at_zero() const {
  return (regs_.value(0) & kMemMode) == kMemMode;
}

void Syscfg::notify() {
  if (sram_at_zero() == sram_at_zero_) return;
  sram_at_zero_ = sram_at_zero();
  if (on_remap_) on_remap_(sram_at_zero_);
}

std::uint32_t Syscfg::read(std::uint32_t offset, unsigned size) {
  if (regs_.unclocked(rcc_.enabled(Gate::Syscfg), offset, false)) return 0;
  const int idx = regs_.find(offset, false);
  return idx < 0 ? 0 : RegisterFile::lanes(regs_.word(idx), offset, size);
}

void Syscfg::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (regs_.unclocked(rcc_.enabled(Gate::Syscfg), offset, true)) return;
  const int idx = regs_.find(offset, true);
  if (idx < 0) return;
  regs_.write(idx, offset, value, size);
  if ((regs_.value(idx) & kMemMode) == 1)
    regs_.report()("SYSCFG", offset, true,
                   "MEM_MODE 01 maps system memory at 0, which is not modelled; flash stays");
  notify();
}

}  // namespace sim
