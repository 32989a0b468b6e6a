// SCB registers: identification, interrupt control and state, reset request, sleep, priorities.
#include "periph/scb.h"

namespace sim {

namespace {
// Presents the core's exception and sleep state as memory-mapped registers. Reads are composed
// afresh from the Cpu and its ExceptionState, not from the word the register file stored, and
// writes become calls on the Cpu. The table supplies reset values and access masks, while
// on_read() and on_write() pick the register by its offset. A reset request goes to the installed
// handler, or resets the core alone if there is none.
constexpr std::uint32_t kCpuid = 0x00, kIcsr = 0x04, kAircr = 0x0C, kScr = 0x10, kCcr = 0x14,
                        kShpr2 = 0x1C, kShpr3 = 0x20;
constexpr std::uint32_t kNmiPendSet = 1u << 31, kPendSvSet = 1u << 28, kPendSvClr = 1u << 27,
                        kPendStSet = 1u << 26, kPendStClr = 1u << 25, kIsrPending = 1u << 22;
constexpr std::uint32_t kAircrKey = 0x05FA, kSysResetReq = 1u << 2;
constexpr Reg kRegs[] = {
    {.offset = kCpuid, .name = "CPUID", .reset = 0x410CC200, .bits = ~0u, .read_only = ~0u},
    // VECTPENDING (20:12), ISRPENDING and VECTACTIVE (5:0) are status.
    {.offset = kIcsr, .name = "ICSR", .bits = 0x9E5FF03F, .read_only = 0x005FF03F},
    // VECTKEY (31:16), ENDIANNESS (15, read-only), SYSRESETREQ, VECTCLRACTIVE.
    {.offset = kAircr,
     .name = "AIRCR",
     .reset = 0xFA050000,
     .bits = 0xFFFF8006,
     .read_only = 0x00008000},
    {.offset = kScr, .name = "SCR", .bits = 0x16},
    {.offset = kCcr, .name = "CCR", .reset = 0x208, .bits = 0x208, .read_only = 0x208},
    {.offset = kShpr2, .name = "SHPR2", .bits = 0xFF000000},
    {.offset = kShpr3, .name = "SHPR3", .bits = 0xFFFF0000},
};
}  // namespace

Scb::Scb(Cpu& cpu, Bus& bus, const Reporter& report) : ScsDevice(kRegs, report, bus), cpu_(cpu) {}

std::uint32_t Scb::on_read(int idx, std::uint32_t) {
  const ExceptionState& e = cpu_.exceptions();
  switch (reg(idx).offset) {
    case kCpuid:
      return 0x410CC200;
    case kIcsr: {
      // Stays 0, the VECTPENDING value for nothing pending, unless best_pending() fills it in.
      // With SysTick (exception 15) chosen, the field contributes 0xF000.
      unsigned exc = 0;
      e.best_pending(exc);
      return (e.is_pending(kExcNmi) ? kNmiPendSet : 0) |
             (e.is_pending(kExcPendSv) ? kPendSvSet : 0) |
             (e.is_pending(kExcSysTick) ? kPendStSet : 0) |
             (e.irqs_pending() != 0 ? kIsrPending : 0) | (exc & 0x3F) << 12 | cpu_.ipsr();
    }
    case kAircr:
      // The upper half reads 0xFA05, not the 0x05FA a write needs, so writing back a read value
      // with SYSRESETREQ added requests nothing.
      return 0xFA050000;
    case kScr:
      return cpu_.scr();
    case kCcr:
      return 0x00000208;
    case kShpr2:
      return static_cast<std::uint32_t>(e.prio[kExcSvc]) << 24;
    default:  // SHPR3
      return static_cast<std::uint32_t>(e.prio[kExcSysTick]) << 24 |
             static_cast<std::uint32_t>(e.prio[kExcPendSv]) << 16;
  }
}

void Scb::on_write(int idx, std::uint32_t, const RegWrite& w) {
  const std::uint32_t v = w.word;
  switch (reg(idx).offset) {
    case kIcsr:
      if (v & kNmiPendSet) cpu_.set_pending(kExcNmi);
      // The set bit wins when one write carries both set and clear; SysTick below follows the same
      // rule.
      if (v & kPendSvSet)
        cpu_.set_pending(kExcPendSv);
      else if (v & kPendSvClr)
        cpu_.clear_pending(kExcPendSv);
      if (v & kPendStSet)
        cpu_.set_pending(kExcSysTick);
      else if (v & kPendStClr)
        cpu_.clear_pending(kExcSysTick);
      return;
    case kAircr:
      // 0x05FA0004 passes both tests; with a wrong key the request is ignored.
      if ((v >> 16) == kAircrKey && (v & kSysResetReq)) {
        if (on_reset_request_)
          on_reset_request_();
        else
          cpu_.reset();
      }
      return;
    case kScr:
      cpu_.set_scr(v);
      return;
    case kShpr2:
      cpu_.set_priority(kExcSvc, static_cast<std::uint8_t>(v >> 24));
      return;
    case kShpr3:
      // Writing 0x40800000 passes 0x80 for PendSV and 0x40 for SysTick.
      cpu_.set_priority(kExcPendSv, static_cast<std::uint8_t>(v >> 16));
      cpu_.set_priority(kExcSysTick, static_cast<std::uint8_t>(v >> 24));
      return;
    default:
      return;  // CPUID and CCR: read-only (reported)
  }
}

}  // namespace sim
