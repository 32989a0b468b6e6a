// The register-device base every peripheral model derives from: register table, clock gate,
// and the one read/write path with the generic access rules and their reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "periph/problem.h"
#include "soc/mmio.h"
#include "soc/state.h"

namespace sim {

// One 32-bit register. Bits outside `bits` are reserved (or not modelled): they read 0 and
// writing 1 to them is reported. Software can write the remaining bits except those named
// read-only; rc_w0 bits clear on a written 0, rc_w1 bits on a written 1; write-only bits are
// actions, never stored, and read 0.
struct Reg {
  std::uint32_t offset = 0;
  const char* name = "";
  std::uint32_t reset = 0;
  std::uint32_t bits = 0;
  std::uint32_t read_only = 0;
  std::uint32_t rc_w0 = 0;
  std::uint32_t rc_w1 = 0;
  std::uint32_t write_only = 0;
};

// A write as the register sees it: the full word (byte lanes not written are filled so that
// they change nothing), the stored value before and after, and the bits the access wrote.
struct RegWrite {
  std::uint32_t word;
  std::uint32_t old;
  std::uint32_t now;
  std::uint32_t lanes = ~0u;
};

// A bus clock enable: one bit of an RCC enable register, read where RCC stores it. A
// default-constructed gate is always on (devices on no gated bus, such as RCC itself).
class ClockGate {
 public:
  constexpr ClockGate() = default;
  constexpr ClockGate(const std::uint32_t& enable_reg, std::uint32_t mask)
      : reg_(&enable_reg), mask_(mask) {}
  bool on() const { return reg_ == nullptr || (*reg_ & mask_) != 0; }

 private:
  const std::uint32_t* reg_ = nullptr;
  std::uint32_t mask_ = 0;
};

// A memory-mapped block of registers. The base owns the register values and runs every
// access the same way: unclocked check, register lookup, byte lanes, the generic write rules
// and their reports. A model supplies its table and hooks for what is particular to it.
class RegisterDevice : public MmioDevice {
 public:
  RegisterDevice(const RegisterDevice&) = delete;
  RegisterDevice& operator=(const RegisterDevice&) = delete;

  // Where the device answers and which clock gates it. Reports carry `name` and absolute
  // addresses from here on.
  void place(const char* name, std::uint32_t base, std::uint32_t size, ClockGate gate = {});
  // Chip reset. The default puts the registers back to their reset values; models with
  // state of their own override it (and call reset_registers()).
  virtual void reset() { reset_registers(); }

  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) final;
  // The register's value as a read would give it, with no report and no read side effects
  // (on_peek); an unknown offset reads 0.
  std::uint32_t peek(std::uint32_t offset, unsigned size) final;

  const char* name() const { return name_; }
  std::uint32_t base() const { return base_; }
  std::uint32_t size() const { return size_; }
  bool clocked() const { return gate_.on(); }
  // The register table the device was built with, in its own order.
  std::span<const Reg> registers() const { return regs_; }

  // The device as data: one section named after it, with the register values and then the
  // model's own state (save_model / load_model). load() refuses another device's section, a
  // register count of another table and reserved bits set.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 protected:
  RegisterDevice(std::span<const Reg> regs, const Reporter& report);
  ~RegisterDevice() override = default;

  // Runs first on every access; false ends it there (the model has signalled a bus error or
  // reported). The core's system control space takes word accesses only.
  virtual bool accepts(std::uint32_t offset, unsigned size, bool write) {
    (void)offset, (void)size, (void)write;
    return true;
  }
  // The word a read of register `idx` returns, before lane extraction; `stored` is the
  // stored value with write-only bits cleared. Read side effects go here.
  virtual std::uint32_t on_read(int idx, std::uint32_t stored) {
    (void)idx;
    return stored;
  }
  // on_read without its side effects, for peek(): models whose reads change state override
  // it.
  virtual std::uint32_t on_peek(int idx, std::uint32_t stored) { return on_read(idx, stored); }
  // Runs before the generic rules store a write; false drops the write (the hook reports).
  virtual bool before_write(int idx, std::uint32_t offset) {
    (void)idx, (void)offset;
    return true;
  }
  // Runs after the generic rules stored a write (also one to a read-only register, which
  // left the value as it was): the model's actions and checks.
  virtual void on_write(int idx, std::uint32_t offset, const RegWrite& w) {
    (void)idx, (void)offset, (void)w;
  }

  // The model's state beyond its registers, and the layout version of its section (raise it
  // when the layout changes). load_model runs after the registers are loaded.
  virtual void save_model(StateWriter& w) const { (void)w; }
  virtual void load_model(StateReader& r) { (void)r; }
  virtual std::uint32_t state_version() const { return 1; }

  void reset_registers();
  std::uint32_t& value(int idx) { return values_[idx]; }
  const std::uint32_t& value(int idx) const { return values_[idx]; }
  const Reg& reg(int idx) const { return regs_[idx]; }
  // Reports a problem with the access at `offset` (or with the configuration it made).
  void report(std::uint32_t offset, bool write, std::string what) const;

 private:
  int find(std::uint32_t offset, bool write) const;
  RegWrite store(int idx, std::uint32_t offset, std::uint32_t value, unsigned size);

  std::span<const Reg> regs_;
  const Reporter& report_;
  std::vector<std::uint32_t> values_;
  const char* name_ = "?";
  std::uint32_t base_ = 0;
  std::uint32_t size_ = 0;
  ClockGate gate_;
};

}  // namespace sim
