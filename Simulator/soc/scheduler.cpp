// Time-ordered event queue.
#include "soc/scheduler.h"

#include <algorithm>

namespace sim {

Scheduler::Handle Scheduler::at(Time when, Callback cb) {
  const std::uint64_t seq = next_seq_++;
  queue_.push({std::max(when, now_), seq});
  live_.emplace(seq, std::move(cb));
  return seq;
}

void Scheduler::cancel(Handle h) {
  live_.erase(h);
}

void Scheduler::drop_cancelled() {
  while (!queue_.empty() && !live_.contains(queue_.top().seq)) queue_.pop();
}

Time Scheduler::next_time() {
  drop_cancelled();
  return queue_.empty() ? kNever : queue_.top().when;
}

void Scheduler::fire_due() {
  while (next_time() <= now_) {
    const Entry e = queue_.top();
    queue_.pop();
    auto it = live_.find(e.seq);
    Callback cb = std::move(it->second);
    live_.erase(it);
    cb(now_);
  }
}

}  // namespace sim
