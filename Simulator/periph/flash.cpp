// FLASH interface model.
#include "periph/flash.h"

#include <array>

#include "periph/rcc.h"

namespace sim {
namespace {

constexpr std::uint32_t kLatencyMask = 0x7, kPrftbe = 1u << 4, kPrftbs = 1u << 5;
constexpr std::array<Reg, 1> kRegs{{
    {0x00, "ACR", 0x00000030, kLatencyMask | kPrftbe | kPrftbs, kPrftbs},
}};

}  // namespace

Flash::Flash(const Rcc& rcc, const Reporter& report) : rcc_(rcc), regs_("FLASH", kRegs, report) {}

void Flash::reset() {
  regs_.reset();
  reported_ = false;
}

unsigned Flash::wait_states() const {
  return regs_.value(0) & kLatencyMask;
}
bool Flash::prefetch_enabled() const {
  return regs_.value(0) & kPrftbe;
}

void Flash::preset_latency(unsigned ws) {
  regs_.value(0) = (regs_.value(0) & ~kLatencyMask) | (ws & kLatencyMask);
}

void Flash::check_latency() {
  const bool bad = wait_states() == 0 && rcc_.sysclk_hz() > kZeroWaitMaxHz;
  if (bad && !reported_)
    regs_.report()("FLASH", 0x00, true,
                   "SYSCLK " + std::to_string(rcc_.sysclk_hz()) +
                       " Hz with LATENCY 0: flash reads fail above 24 MHz without a wait state");
  reported_ = bad;
}

std::uint32_t Flash::read(std::uint32_t offset, unsigned size) {
  const int idx = regs_.find(offset, false);
  return idx < 0 ? 0 : RegisterFile::lanes(regs_.word(idx), offset, size);
}

void Flash::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const int idx = regs_.find(offset, true);
  if (idx < 0) return;
  std::uint32_t& v = regs_.value(idx);
  regs_.write(idx, offset, value, size);
  if ((v & kLatencyMask) > 1) {
    regs_.report()(
        "FLASH", offset, true,
        "LATENCY " + std::to_string(v & kLatencyMask) + " is reserved on this part (0 or 1)");
  }
  // The prefetch buffer status follows its enable.
  v = (v & kPrftbe) ? (v | kPrftbs) : (v & ~kPrftbs);
  check_latency();
}

}  // namespace sim
