// The register-device access path: clock gate, lookup, byte lanes, reserved and read-only
// bits, rc_w0/rc_w1 and write-only bits.
#include "periph/device.h"

#include <algorithm>

#include "soc/text.h"

namespace sim {
namespace {

// The bits of the word an access of `size` bytes at `offset` covers.
std::uint32_t lane_mask(std::uint32_t offset, unsigned size) {
  // Four bytes are handled apart because shifting a 32-bit value by 32 is undefined; 2 bytes at
  // offset 2 give 0xFFFF0000.
  return (size >= 4 ? ~0u : ((1u << (8 * size)) - 1)) << (8 * (offset & 3));
}

}  // namespace

RegisterDevice::RegisterDevice(std::span<const Reg> regs, const Reporter& report)
    : regs_(regs), report_(report), values_(regs.size()) {
  reset_registers();
}

void RegisterDevice::place(const char* name, std::uint32_t base, std::uint32_t size,
                           ClockGate gate) {
  name_ = name;
  base_ = base;
  size_ = size;
  gate_ = gate;
}

void RegisterDevice::reset_registers() {
  for (std::size_t i = 0; i < regs_.size(); ++i) values_[i] = regs_[i].reset;
}

void RegisterDevice::save(StateWriter& w) const {
  w.begin(name_, state_version());
  w.u64(values_.size());
  for (const std::uint32_t v : values_) w.u32(v);
  save_model(w);
  w.end();
}

void RegisterDevice::load(StateReader& r) {
  r.begin(name_, state_version());
  if (r.count(4) != values_.size()) r.fail("register count differs from this model's table");
  // Words are read and checked in a temporary, so values_ is not touched until the loop is done.
  std::vector<std::uint32_t> values(values_.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = r.u32();
    if (values[i] & ~regs_[i].bits) r.fail(std::string(regs_[i].name) + " has reserved bits set");
  }
  // Copied in place: clock gates point at RCC's enable registers.
  std::copy(values.begin(), values.end(), values_.begin());
  load_model(r);
  r.end();
}

void RegisterDevice::report(std::uint32_t offset, bool write, std::string what) const {
  report_(name_, base_ + offset, write, std::move(what));
}

// Returns the index into regs_ and values_ of the word holding offset, or -1 after reporting an
// offset that has no register.
int RegisterDevice::find(std::uint32_t offset, bool write) const {
  const std::uint32_t aligned = offset & ~3u;
  for (std::size_t i = 0; i < regs_.size(); ++i)
    if (regs_[i].offset == aligned) return static_cast<int>(i);
  const char* slot = reserved_slot(aligned);
  report(offset, write,
         std::string(write ? "write to " : "read of ") + (slot ? slot : "unknown register offset"));
  return -1;
}

std::uint32_t RegisterDevice::read(std::uint32_t offset, unsigned size) {
  if (!accepts(offset, size, false)) return 0;
  if (!clocked()) {
    report(offset, false, "read while the peripheral clock is off (reads 0)");
    return 0;
  }
  const int idx = find(offset, false);
  if (idx < 0) return 0;
  // Write-only bits are masked out before on_read() gets the word.
  const std::uint32_t word = on_read(idx, values_[idx] & ~regs_[idx].write_only);
  // Moves the accessed lanes down to bit 0: a byte read at offset 1 of 0x11223344 returns 0x33.
  return (word & lane_mask(offset, size)) >> (8 * (offset & 3));
}

// Looks a register up without the access and clock checks or a report, and goes through on_peek()
// in place of on_read(); an unknown offset gives 0.
std::uint32_t RegisterDevice::peek(std::uint32_t offset, unsigned size) {
  const std::uint32_t aligned = offset & ~3u;
  for (std::size_t i = 0; i < regs_.size(); ++i) {
    if (regs_[i].offset != aligned) continue;
    const int idx = static_cast<int>(i);
    const std::uint32_t word = on_peek(idx, values_[idx] & ~regs_[idx].write_only);
    return (word & lane_mask(offset, size)) >> (8 * (offset & 3));
  }
  return 0;
}

void RegisterDevice::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!accepts(offset, size, true)) return;
  if (!clocked()) {
    report(offset, true, "write while the peripheral clock is off (lost)");
    return;
  }
  const int idx = find(offset, true);
  // before_write() can refuse the write, and then neither the stored value nor on_write() is
  // reached.
  if (idx < 0 || !before_write(idx, offset)) return;
  // store() runs first, so on_write() finds the register already updated and must take the earlier
  // value from RegWrite.
  on_write(idx, offset, store(idx, offset, value, size));
}

RegWrite RegisterDevice::store(int idx, std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg& r = regs_[idx];
  const std::uint32_t old = values_[idx];
  const std::uint32_t lane = lane_mask(offset, size);
  // Lanes not written carry values that change nothing: the old value, 1 for rc_w0, 0 for
  // write-1-to-clear and action bits.
  const std::uint32_t neutral = (old & ~(r.rc_w0 | r.rc_w1 | r.write_only)) | r.rc_w0;
  // Writing byte 0xAB at offset 1 over a plain 0x11223344 gives 0x1122AB44.
  const std::uint32_t word = ((value << (8 * (offset & 3))) & lane) | (neutral & ~lane);

  const std::uint32_t writable = r.bits & ~r.read_only;
  if (writable == 0) {
    report(offset, true, std::string("write to read-only register ") + r.name);
    // Old and new value are equal here, but the caller still passes the result to on_write().
    return {word, old, old, lane};
  }
  // In a register of rc_w0 flags, 1 is the written "keep" value everywhere (the usual idiom
  // writes ~FLAG), so reserved ones there are no fault.
  if (const std::uint32_t reserved = r.rc_w0 ? 0 : word & lane & ~r.bits)
    report(offset, true,
           std::string(r.name) + ": write of 1 to reserved or unmodelled bits " + hex(reserved));

  // Plain bits are the ones that simply take the written value; the flag and action bits are left
  // to the steps below.
  const std::uint32_t plain = writable & ~(r.rc_w0 | r.rc_w1 | r.write_only);
  std::uint32_t now = (old & ~plain) | (word & plain);
  // A 0 clears an rc_w0 flag and a 1 keeps it, never sets it: flags 0b011 written with 0b110
  // become 0b010.
  now &= ~(r.rc_w0 & ~word);
  now &= ~(r.rc_w1 & word);
  // Action bits are never kept, so a model has to look for them in the returned word.
  now &= ~r.write_only;
  values_[idx] = now;
  return {word, old, now, lane};
}

}  // namespace sim
