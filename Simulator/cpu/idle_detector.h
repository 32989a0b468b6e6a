// Idle fast-forward: proves that a loop repeats without effect, so whole iterations can be
// counted instead of executed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cpu/registers.h"

namespace sim {

// Execution from a loop head depends only on the registers, the flags, PRIMASK, the event
// register, IPSR and memory; time and devices enter only through accesses that end the core's
// inner run loop. So one iteration that returns to its head in the same state, with memory
// unchanged, repeats identically: as many as fit before the run's cycle limit are skipped (their
// exact cycles and instructions added), so every event and interrupt still falls on the same
// instruction boundary and cycle.
//
// The core looks at taken backward branches (a loop head). A snapshot of the registers there;
// reaching the same head in the same state, with no store that changed memory in between,
// proves the iteration idle: nothing else can have changed in it, since a device access,
// exception, sleep or PRIMASK change ends the inner run, which drops the snapshot (end_run()).
// Stores only raise a flag; a loop that stores is proven idle by a copy of SRAM taken with its
// snapshot.
//
// The inner loop runs without detection, and turns it on every kSample cycles; once a look
// matched, it stays on (the idle loop goes on after the next event).
class IdleDetector {
 public:
  static constexpr std::uint64_t kSample = 16384;
  static constexpr unsigned kMisses = 8;    // non-matching looks before a snapshot is dropped
  static constexpr unsigned kRetries = 16;  // immediate retries after a run that skipped

  struct Skip {
    std::uint64_t cycles = 0, instructions = 0;
  };
  // All that decides the detector's future between runs (the snapshot ends with every run).
  struct Schedule {
    bool detecting = false;       // the inner loop looks at backward branches
    std::uint64_t sample_at = 0;  // cycle count at which detection turns on again
    unsigned retries = 0;         // fresh snapshots left before detection turns off
    std::uint32_t sram_pc = 1;    // a loop head that stores: its snapshots copy SRAM
  };

  void set_enabled(bool on) {
    enabled_ = on;
    schedule_.detecting = schedule_.detecting && on;
  }
  bool enabled() const { return enabled_; }

  // Before an inner run to cycle_limit: turns detection on when its sample is due, or else ends
  // the run at the sample. Returns whether the run looks at loop heads.
  bool before_run(std::uint64_t cycles, std::uint64_t& cycle_limit) {
    if (enabled_ && !schedule_.detecting) {
      if (cycles >= schedule_.sample_at) {
        schedule_.detecting = true;
        schedule_.retries = 1;
      } else if (schedule_.sample_at < cycle_limit) {
        cycle_limit = schedule_.sample_at;
      }
    }
    return schedule_.detecting;
  }
  // A store executed (memory may have changed since the snapshot).
  void note_store() { ++stores_; }
  // Stores executed so far (the profiler's idle test looks at them too).
  std::uint64_t stores() const { return stores_; }
  std::uint64_t* store_count() { return &stores_; }  // translated code counts its own
  // At a taken backward branch (regs.pc is its target), `cycles` and `executed` so far: the
  // iterations to skip, or none. Sets cycle_limit to 0 when it turns detection off.
  Skip at_loop_head(const Registers& regs, std::uint64_t cycles, std::uint64_t executed,
                    std::uint64_t& cycle_limit, std::span<const std::uint8_t> sram);
  // Where the iteration being proved began (the snapshot's cycle count): a new value after a
  // look means a new snapshot, or a skip that moved it on.
  std::uint64_t period_start() const { return snapshot_cycles_; }
  // The inner run ended: whatever ended it may change what the loop sees.
  void end_run() { valid_ = false; }

  // Cycles (and instructions) accounted by the fast-forward instead of being executed.
  std::uint64_t skipped_cycles() const { return skipped_cycles_; }
  std::uint64_t skipped_instructions() const { return skipped_instructions_; }

  // Between runs: the schedule and the counts, for a saved state.
  const Schedule& schedule() const { return schedule_; }
  void restore(const Schedule& s, std::uint64_t skipped_cycles,
               std::uint64_t skipped_instructions) {
    schedule_ = s;
    schedule_.detecting = s.detecting && enabled_;
    skipped_cycles_ = skipped_cycles;
    skipped_instructions_ = skipped_instructions;
    valid_ = false;
  }

 private:
  void take_snapshot(const Registers& regs, std::uint64_t cycles, std::uint64_t executed,
                     std::span<const std::uint8_t> sram);
  bool same_memory(std::span<const std::uint8_t> sram) const;  // no store, or SRAM as copied

  bool enabled_ = true;
  Schedule schedule_;
  bool valid_ = false;                                         // a snapshot taken in this run
  bool stored() const { return stores_ != snapshot_stores_; }  // since the snapshot
  std::uint64_t stores_ = 0, snapshot_stores_ = 0;  // SRAM is compared with its copy after one
  bool has_sram_ = false;                           // the snapshot has a copy of SRAM
  unsigned misses_ = 0;
  Registers snapshot_{};
  std::uint64_t snapshot_cycles_ = 0, snapshot_executed_ = 0;
  std::vector<std::uint8_t> sram_copy_;
  std::uint64_t skipped_cycles_ = 0;
  std::uint64_t skipped_instructions_ = 0;
};

}  // namespace sim
