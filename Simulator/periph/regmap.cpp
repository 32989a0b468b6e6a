// Generic register access rules: byte lanes, reserved bits, read-only, rc_w0/rc_w1, write-only.
#include "periph/regmap.h"

#include "soc/text.h"

namespace sim {

RegisterFile::RegisterFile(const char* peripheral, std::span<const Reg> regs,
                           const Reporter& report)
    : peripheral_(peripheral), regs_(regs), report_(report), values_(regs.size()) {
  reset();
}

void RegisterFile::reset() {
  for (std::size_t i = 0; i < regs_.size(); ++i) values_[i] = regs_[i].reset;
}

int RegisterFile::find(std::uint32_t offset, bool write) const {
  const std::uint32_t aligned = offset & ~3u;
  for (std::size_t i = 0; i < regs_.size(); ++i)
    if (regs_[i].offset == aligned) return static_cast<int>(i);
  report_(peripheral_, offset, write,
          std::string(write ? "write to" : "read of") + " unknown register offset");
  return -1;
}

bool RegisterFile::unclocked(bool clock_on, std::uint32_t offset, bool write) const {
  if (clock_on) return false;
  report_(peripheral_, offset, write,
          write ? "write while the peripheral clock is off (lost)"
                : "read while the peripheral clock is off (reads 0)");
  return true;
}

std::uint32_t RegisterFile::lanes(std::uint32_t word, std::uint32_t offset, unsigned size) {
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t mask = size >= 4 ? ~0u : ((1u << (8 * size)) - 1);
  return (word >> shift) & mask;
}

RegWrite RegisterFile::write(int idx, std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg& r = regs_[idx];
  const std::uint32_t old = values_[idx];
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t lane = (size >= 4 ? ~0u : ((1u << (8 * size)) - 1)) << shift;
  // Lanes not written carry values that change nothing: the old value, 1 for rc_w0, 0 for
  // write-1-to-clear and action bits.
  const std::uint32_t neutral = (old & ~(r.rc_w0 | r.rc_w1 | r.write_only)) | r.rc_w0;
  const std::uint32_t word = ((value << shift) & lane) | (neutral & ~lane);

  const std::uint32_t writable = r.bits & ~r.read_only;
  if (writable == 0) {
    report_(peripheral_, offset, true, std::string("write to read-only register ") + r.name);
    return {word, old, old};
  }
  // In a register of rc_w0 flags, 1 is the written "keep" value everywhere (the usual idiom
  // writes ~FLAG), so reserved ones there are no fault.
  if (const std::uint32_t reserved = r.rc_w0 ? 0 : word & lane & ~r.bits)
    report_(peripheral_, offset, true,
            std::string(r.name) + ": write of 1 to reserved or unmodelled bits " + hex(reserved));

  const std::uint32_t plain = writable & ~(r.rc_w0 | r.rc_w1 | r.write_only);
  std::uint32_t now = (old & ~plain) | (word & plain);
  now &= ~(r.rc_w0 & ~word);
  now &= ~(r.rc_w1 & word);
  now &= ~r.write_only;
  values_[idx] = now;
  return {word, old, now};
}

}  // namespace sim
