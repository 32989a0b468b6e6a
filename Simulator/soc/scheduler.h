// Time-ordered queue of timed events; the core runs until the next one is due.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "soc/time.h"

namespace sim {

class Scheduler {
 public:
  using Callback = std::function<void(Time now)>;
  using Handle = std::uint64_t;  // 0 never names an event

  Time now() const { return now_; }
  // Moves the clock of record forward; the caller (the core's run loop) never passes a due event.
  void advance_to(Time t) { now_ = t; }

  // Schedules `cb` at `when` (clamped to now). Events due at the same time fire in the
  // order they were scheduled, so runs are repeatable.
  Handle at(Time when, Callback cb);
  Handle after(Time delay, Callback cb) { return at(now_ + delay, std::move(cb)); }
  // Cancels a pending event; a handle that already fired or was cancelled is ignored.
  void cancel(Handle h);

  // Time of the earliest pending event, kNever when there is none.
  Time next_time();
  // Fires, in order, every event due at or before now (including ones they schedule for now).
  void fire_due();

 private:
  struct Entry {
    Time when;
    std::uint64_t seq;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  void drop_cancelled();

  Time now_ = 0;
  std::uint64_t next_seq_ = 1;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::unordered_map<std::uint64_t, Callback> live_;  // pending callbacks by sequence number
};

}  // namespace sim
