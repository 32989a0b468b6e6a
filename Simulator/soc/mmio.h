// The seam between the core's bus and the peripheral models.
#pragma once

#include <cstdint>

namespace sim {

// A memory-mapped peripheral. The bus hands it offsets within its window; accesses are
// aligned and `size` is 1, 2 or 4 bytes. Models never fault the core: an access the chip
// would ignore reads 0 / drops the write, and the model reports it.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // What a read would return, without its side effects and reports (a debugger's look).
  // Models whose reads change state override it; the default is the read itself.
  virtual std::uint32_t peek(std::uint32_t offset, unsigned size) { return read(offset, size); }
};

// Where peripheral models drive their interrupt request lines (level-sensitive: while a
// line is high the interrupt stays pending, as on the NVIC).
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  virtual void set_irq_line(unsigned irq, bool level) = 0;
};

}  // namespace sim
