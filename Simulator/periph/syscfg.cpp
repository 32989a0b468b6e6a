// SYSCFG model.
#include "periph/syscfg.h"

#include <array>
#include <string>

namespace sim {
namespace {

// Holds the memory remap mode and the port routing of the EXTI lines, and tells the rest of the
// simulator when either may have changed. Writes are stored first, then on_write() reads the
// stored values back and calls the routing callback or notify(). The enumerators index kRegs, so
// both must keep the same order.
enum : int { kCfgr1, kExticr1, kCfgr2 = kExticr1 + 4 };
constexpr std::uint32_t kMemMode = 0x3;
constexpr std::array<Reg, 6> kRegs{{
    {.offset = 0x00, .name = "CFGR1", .bits = kMemMode},
    {.offset = 0x08, .name = "EXTICR1", .bits = 0xFFFF},
    {.offset = 0x0C, .name = "EXTICR2", .bits = 0xFFFF},
    {.offset = 0x10, .name = "EXTICR3", .bits = 0xFFFF},
    {.offset = 0x14, .name = "EXTICR4", .bits = 0xFFFF},
    // LOCKUP_LOCK 0, SRAM_PARITY_LOCK 1 (set-only until reset), SRAM_PEF 8 (rc_w1, never set).
    {.offset = 0x18, .name = "CFGR2", .bits = 0x103, .rc_w1 = 0x100},
}};

}  // namespace

Syscfg::Syscfg(const Reporter& report) : RegisterDevice(kRegs, report) {}

void Syscfg::reset() {
  // Must come before notify(), which compares the freshly reset mode with the last one announced.
  reset_registers();
  notify();
  if (on_route_) on_route_();
}

unsigned Syscfg::exti_port(unsigned line) const {
  return (value(kExticr1 + static_cast<int>(line / 4)) >> (4 * (line % 4))) & 0xF;
}

bool Syscfg::sram_at_zero() const {
  return (value(0) & kMemMode) == kMemMode;
}

void Syscfg::notify() {
  // Only a real change reaches on_remap_; moving between modes 0 and 2 does not.
  if (sram_at_zero() == sram_at_zero_) return;
  sram_at_zero_ = sram_at_zero();
  if (on_remap_) on_remap_(sram_at_zero_);
}

void Syscfg::on_write(int idx, std::uint32_t offset, const RegWrite& w) {
  if (idx >= kExticr1 && idx < kCfgr2) {
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned code = (value(idx) >> (4 * i)) & 0xF;
      // A reserved code is reported but stays stored.
      if (code == 4 || code > 5)
        report(offset, true,
               "EXTI line " + std::to_string(4 * (idx - kExticr1) + static_cast<int>(i)) +
                   ": port code " + std::to_string(code) +
                   " is reserved (A 0, B 1, C 2, D 3, F 5)");
    }
    if (on_route_) on_route_();
    return;
  }
  if (idx == kCfgr2) {
    value(idx) |= w.old & 0x3;  // the lock bits clear only by reset
    return;
  }
  if ((value(idx) & kMemMode) == 1)
    report(offset, true, "MEM_MODE 01 maps system memory at 0, which is not modelled; flash stays");
  notify();
}

void Syscfg::save_model(StateWriter& w) const {
  w.b(sram_at_zero_);
}

void Syscfg::load_model(StateReader& r) {
  // Restored without calling on_remap_.
  sram_at_zero_ = r.b();
}
}  // namespace sim
