// Semihosting calls: the parameter block in r1, the result in r0, as the ARM semihosting ABI.
#include "chip/semihost.h"

#include "soc/text.h"

namespace sim {
namespace {

constexpr std::uint8_t kSemihostBkpt = 0xAB;
constexpr std::size_t kMaxString = 64 * 1024;  // a string without its NUL ends here

}  // namespace

Semihost::Semihost(Chip& chip, Output out) : chip_(chip), out_(std::move(out)), start_(chip.now()) {
  chip_.cpu().set_bkpt_handler([this](std::uint8_t imm) { return call(imm); });
}

std::optional<std::uint32_t> Semihost::word(std::uint32_t addr) {
  std::uint8_t b[4];
  if (!chip_.bus().debug_read(addr, b)) return std::nullopt;
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::string Semihost::string_at(std::uint32_t addr) {
  std::string s;
  for (std::size_t i = 0; i < kMaxString; ++i) {
    const auto c = chip_.bus().peek8(addr + static_cast<std::uint32_t>(i));
    if (!c || *c == 0) break;
    s += static_cast<char>(*c);
  }
  return s;
}

void Semihost::exit(int status, const std::string& how) {
  exit_ = status;
  chip_.cpu().request_stop(Stop::exit, how + ", status " + std::to_string(status));
}

bool Semihost::call(std::uint8_t imm) {
  if (imm != kSemihostBkpt) return false;
  Cpu& cpu = chip_.cpu();
  const std::uint32_t op = cpu.reg(0), arg = cpu.reg(1);
  const Time elapsed = chip_.now() - start_;
  std::uint32_t result = 0;
  switch (op) {
    case kSysWriteC:
      if (const auto c = chip_.bus().peek8(arg)) out_(std::string(1, static_cast<char>(*c)));
      break;
    case kSysWrite0:
      out_(string_at(arg));
      break;
    case kSysWrite: {  // {handle, buffer, length}; r0 = bytes not written
      const auto buf = word(arg + 4), len = word(arg + 8);
      if (!buf || !len) {
        result = ~0u;
        break;
      }
      std::string s;
      std::uint32_t n = 0;
      for (; n < *len; ++n) {
        const auto c = chip_.bus().peek8(*buf + n);
        if (!c) break;
        s += static_cast<char>(*c);
      }
      out_(s);
      result = *len - n;
      break;
    }
    case kSysClock:  // centiseconds
      result = static_cast<std::uint32_t>(elapsed / (kTicksPerMs * 10));
      break;
    case kSysElapsed: {  // 64-bit tick count at r1, low word first
      const std::uint64_t t = elapsed / (kTicksPerSecond / kSemihostTickHz);
      const std::uint32_t lo = static_cast<std::uint32_t>(t),
                          hi = static_cast<std::uint32_t>(t >> 32);
      if (!chip_.bus().write32(arg, lo) || !chip_.bus().write32(arg + 4, hi)) result = ~0u;
      break;
    }
    case kSysTickFreq:
      result = kSemihostTickHz;
      break;
    case kSysExit:
      exit(arg == kAdpStoppedApplicationExit ? 0 : 1, "semihosting SYS_EXIT");
      return true;
    case kSysExitExtended: {  // {reason, subcode}: the subcode is the status of a normal end
      const auto reason = word(arg), code = word(arg + 4);
      const bool normal = reason && *reason == kAdpStoppedApplicationExit;
      exit(normal && code ? static_cast<int>(*code & 0xFF) : 1, "semihosting SYS_EXIT_EXTENDED");
      return true;
    }
    default:
      // Not written into the program's output, which may be a file it owns: counted for the
      // run's report.
      if (unsupported_++ == 0) first_op_ = op, first_pc_ = cpu.pc() - 2;
      result = ~0u;
      break;
  }
  cpu.set_reg(0, result);
  return true;
}

}  // namespace sim
