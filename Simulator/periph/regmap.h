// Declarative register maps: per-register reset value and access modes, shared by all models.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "periph/problem.h"

namespace sim {

// One 32-bit register. Bits outside `bits` are reserved (or not modelled): they read 0 and
// writing 1 to them is reported. Software can write the remaining bits except those named
// read-only; rc_w0 bits clear on a written 0, rc_w1 bits on a written 1; write-only bits are
// actions, never stored, and read 0.
struct Reg {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset;
  std::uint32_t bits;
  std::uint32_t read_only = 0;
  std::uint32_t rc_w0 = 0;
  std::uint32_t rc_w1 = 0;
  std::uint32_t write_only = 0;
};

// A write as the register sees it: the full word (byte lanes not written are filled so that
// they change nothing) and the stored value before and after.
struct RegWrite {
  std::uint32_t word;
  std::uint32_t old;
  std::uint32_t now;
};

// The values of one peripheral's registers plus the generic access rules.
class RegisterFile {
 public:
  RegisterFile(const char* peripheral, std::span<const Reg> regs, const Reporter& report);

  void reset();
  // Index of the register holding `offset`, or -1 (reported as an unknown offset).
  int find(std::uint32_t offset, bool write) const;
  // Stored value as read (write-only bits read 0), before lane extraction.
  std::uint32_t word(int idx) const { return values_[idx] & ~regs_[idx].write_only; }
  std::uint32_t& value(int idx) { return values_[idx]; }
  std::uint32_t value(int idx) const { return values_[idx]; }
  // Applies the generic rules to a write of `size` bytes at `offset`, stores and returns it.
  // Reports writes to reserved bits and to registers that are entirely read-only.
  RegWrite write(int idx, std::uint32_t offset, std::uint32_t value, unsigned size);
  // The bytes of `word` that an access of `size` at `offset` sees.
  static std::uint32_t lanes(std::uint32_t word, std::uint32_t offset, unsigned size);

  // Reports an access while the peripheral's bus clock is off; true when it must be dropped
  // (reads give 0, writes are lost, as on the chip).
  bool unclocked(bool clock_on, std::uint32_t offset, bool write) const;

  const char* peripheral() const { return peripheral_; }
  const Reg& reg(int idx) const { return regs_[idx]; }
  const Reporter& report() const { return report_; }

 private:
  const char* peripheral_;
  std::span<const Reg> regs_;
  const Reporter& report_;
  std::vector<std::uint32_t> values_;
};

}  // namespace sim
