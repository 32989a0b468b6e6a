// System memory: identity words and option bytes.
#include "periph/system_memory.h"

#include <cstdio>
#include <optional>
#include <string>

namespace sim {

std::optional<std::uint32_t> SystemMemory::word(std::uint32_t a) {
  if (a >= kUniqueId && a < kUniqueId + 12) return kUid[(a - kUniqueId) / 4];
  if (a == kFlashSize) return 0xFFFF'0040;  // 64 KiB; the upper half is erased
  // Option bytes as shipped: read protection level 0 (RDP 0xAA), user byte and data erased,
  // no write protection; each byte followed by its complement.
  if (a == kOptionBytes) return 0x00FF'55AA;
  if (a >= kOptionBytes + 4 && a < kOptionBytes + 16) return 0x00FF'00FF;
  return std::nullopt;
}

std::uint32_t SystemMemory::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t a = kBase + offset;
  if (const auto w = word(a & ~3u)) {
    const unsigned shift = 8 * (a & 3);
    const std::uint32_t mask = size >= 4 ? ~0u : (1u << (8 * size)) - 1;
    return (*w >> shift) & mask;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "not modelled: system memory (boot loader) offset 0x%03X read%s",
                static_cast<unsigned>(offset), bus_fault_ ? " (strict: bus fault)" : "");
  report_("SYSMEM", a, false, buf);
  if (bus_fault_) bus_fault_();
  return 0;
}

void SystemMemory::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  (void)value, (void)size;
  report_("SYSMEM", kBase + offset, true, "write to system memory (read-only); ignored");
}

}  // namespace sim
