// Idle fast-forward: snapshots at loop heads and the proof that an iteration repeats.
#include "cpu/idle_detector.h"

#include <algorithm>
#include <cstring>

namespace sim {

void IdleDetector::take_snapshot(const Registers& regs, std::uint64_t cycles,
                                 std::uint64_t executed, std::span<const std::uint8_t> sram) {
  snapshot_ = regs;
  snapshot_cycles_ = cycles;
  snapshot_executed_ = executed;
  valid_ = true;
  snapshot_stores_ = stores_;
  misses_ = 0;
  has_sram_ = regs.pc == schedule_.sram_pc;
  if (has_sram_) sram_copy_.assign(sram.begin(), sram.end());
}

bool IdleDetector::same_memory(std::span<const std::uint8_t> sram) const {
  return !stored() || (has_sram_ && sram_copy_.size() == sram.size() &&
                       std::memcmp(sram_copy_.data(), sram.data(), sram.size()) == 0);
}

IdleDetector::Skip IdleDetector::at_loop_head(const Registers& regs, std::uint64_t cycles,
                                              std::uint64_t executed, std::uint64_t& cycle_limit,
                                              std::span<const std::uint8_t> sram) {
  if (!valid_) {
    take_snapshot(regs, cycles, executed, sram);
    return {};
  }
  const bool same_state = snapshot_ == regs;  // the loop head (pc) included
  if (same_state && stored() && !has_sram_) {
    // The same state, but the loop stores: prove it from here on with a copy of SRAM.
    schedule_.sram_pc = regs.pc;
    take_snapshot(regs, cycles, executed, sram);
    return {};
  }
  if (same_state && same_memory(sram)) {
    const std::uint64_t dc = cycles - snapshot_cycles_, di = executed - snapshot_executed_;
    const std::uint64_t k = cycle_limit > cycles ? (cycle_limit - cycles) / dc : 0;
    snapshot_cycles_ = cycles + k * dc;
    snapshot_executed_ = executed + k * di;
    skipped_cycles_ += k * dc;
    skipped_instructions_ += k * di;
    schedule_.retries = kRetries;
    return {k * dc, k * di};
  }
  // Another loop head (an inner loop), or this one in another state: the loop may still
  // come round to the snapshot's state, unless it stored without a copy to compare with.
  if ((!stored() || has_sram_) && ++misses_ <= kMisses) return {};
  if (stored() && !has_sram_) schedule_.sram_pc = snapshot_.pc;  // copy SRAM next time
  // Not idle (yet). Right after a run that skipped, a fresh snapshot at the next backward
  // branch a few times (the loop may settle after handling an event); otherwise back to the
  // loop without detection until the next sample.
  valid_ = false;
  if (schedule_.retries > 0) {
    --schedule_.retries;
    return {};
  }
  schedule_.detecting = false;
  schedule_.sample_at = cycles + kSample;
  cycle_limit = 0;  // leave the detecting loop after this instruction
  return {};
}

}  // namespace sim
