// Blocks of the memory map that exist on the part but are not modelled: they answer at their
// address, read 0, ignore writes and report every access (or fault it, in strict mode).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "periph/problem.h"
#include "soc/mmio.h"
#include "soc/state.h"

namespace sim {

// A register name at an offset, for reports.
struct RegName {
  std::uint32_t offset;
  const char* name;
};

class Placeholder final : public MmioDevice {
 public:
  Placeholder(const char* name, std::uint32_t base, std::uint32_t size,
              std::span<const RegName> regs, const Reporter& report);

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  // Strict mode: after its report, every access calls `bus_fault` (which makes it a bus fault
  // on the core). Empty: accesses are only reported.
  void set_strict(std::function<void()> bus_fault) { bus_fault_ = std::move(bus_fault); }

  const char* name() const { return name_; }
  std::uint32_t base() const { return base_; }
  std::uint32_t size() const { return size_; }
  std::uint64_t accesses() const { return accesses_; }
  // The access count, in a section named after the block.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  void touched(std::uint32_t offset, bool write, std::uint32_t value, unsigned size);

  const char* name_;
  std::uint32_t base_, size_;
  std::span<const RegName> regs_;
  const Reporter& report_;
  std::function<void()> bus_fault_;
  std::uint64_t accesses_ = 0;
};

// The register names of the blocks the chip has but the simulator does not model, by block.
std::span<const RegName> placeholder_registers(const char* block);

}  // namespace sim
