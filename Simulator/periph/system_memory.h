// System memory and option bytes (0x1FFFEC00-0x1FFFF80F): the device identity words and the
// option bytes read their values; the boot loader's code is not modelled (reads 0, reported).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "periph/problem.h"
#include "soc/mmio.h"

namespace sim {

class SystemMemory final : public MmioDevice {
 public:
  static constexpr std::uint32_t kBase = 0x1FFF'EC00;
  static constexpr std::uint32_t kSize = 0x1FFF'F810 - kBase;
  static constexpr std::uint32_t kUniqueId = 0x1FFF'F7AC;   // 96 bits
  static constexpr std::uint32_t kFlashSize = 0x1FFF'F7CC;  // 16 bits, KiB
  static constexpr std::uint32_t kOptionBytes = 0x1FFF'F800;
  // This board's part: its unique ID words (wafer position, lot and wafer number).
  static constexpr std::uint32_t kUid[3] = {0x0017'0031, 0x3233'4713, 0x3837'3034};

  explicit SystemMemory(const Reporter& report) : report_(report) {}

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void set_strict(std::function<void()> bus_fault) { bus_fault_ = std::move(bus_fault); }

  // The word at an absolute, word-aligned address of the window; nullopt in the boot loader.
  static std::optional<std::uint32_t> word(std::uint32_t address);

 private:
  const Reporter& report_;
  std::function<void()> bus_fault_;
};

}  // namespace sim
