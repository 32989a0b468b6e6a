// FLASH interface model.
#include "periph/flash.h"

#include <array>

#include "periph/rcc.h"

namespace sim {
namespace {

constexpr std::uint32_t kLatencyMask = 0x7, kPrftbe = 1u << 4, kPrftbs = 1u << 5;
constexpr std::array<Reg, 1> kRegs{{
    {.offset = 0x00,
     .name = "ACR",
     .reset = kPrftbe | kPrftbs,
     .bits = kLatencyMask | kPrftbe | kPrftbs,
     .read_only = kPrftbs},
}};

}  // namespace

Flash::Flash(const Rcc& rcc, const Reporter& report) : RegisterDevice(kRegs, report), rcc_(rcc) {}

void Flash::reset() {
  reset_registers();
  if (kept_ws_) preset_latency(*kept_ws_);
  reported_ = false;
}

unsigned Flash::wait_states() const {
  return value(0) & kLatencyMask;
}
bool Flash::prefetch_enabled() const {
  return value(0) & kPrftbe;
}

void Flash::preset_latency(unsigned ws) {
  value(0) = (value(0) & ~kLatencyMask) | (ws & kLatencyMask);
}

void Flash::check_latency() {
  const bool bad = wait_states() == 0 && rcc_.sysclk_hz() > kZeroWaitMaxHz;
  if (bad && !reported_)
    report(0x00, true,
           "SYSCLK " + std::to_string(rcc_.sysclk_hz()) +
               " Hz with LATENCY 0: flash reads fail above 24 MHz without a wait state");
  reported_ = bad;
}

void Flash::on_write(int idx, std::uint32_t offset, const RegWrite&) {
  std::uint32_t& v = value(idx);
  if ((v & kLatencyMask) > 1)
    report(offset, true,
           "LATENCY " + std::to_string(v & kLatencyMask) + " is reserved on this part (0 or 1)");
  // The prefetch buffer status follows its enable.
  v = (v & kPrftbe) ? (v | kPrftbs) : (v & ~kPrftbs);
  check_latency();
}

}  // namespace sim
