// Time-ordered event queue.
#include "soc/scheduler.h"

#include <algorithm>
#include <string>

#include "soc/state.h"

namespace sim {

// Keeps pending events in a heap whose front fires next: the earliest time, then the lowest
// sequence number. at() moves past times up to now and returns the sequence number as the handle,
// which cancel() searches for. fire_due() passes due events to their kind's handler, while save()
// and load() carry the clock, counter and queue.
Scheduler::Handle Scheduler::at(Time when, EventKind kind, std::uint64_t arg) {
  const std::uint64_t seq = next_seq_++;
  queue_.push_back({std::max(when, now_), seq, kind, arg});
  std::push_heap(queue_.begin(), queue_.end(), later);
  return seq;
}

void Scheduler::cancel(Handle h) {
  if (h == 0) return;
  const auto it =
      std::find_if(queue_.begin(), queue_.end(), [h](const Event& e) { return e.seq == h; });
  if (it == queue_.end()) return;
  queue_.erase(it);
  // Erasing from the middle breaks the heap order, so it is rebuilt.
  std::make_heap(queue_.begin(), queue_.end(), later);
}

void Scheduler::fire_due() {
  while (!queue_.empty() && queue_.front().when <= now_) {
    std::pop_heap(queue_.begin(), queue_.end(), later);
    // Copied and removed before the handler runs, because the handler may schedule or cancel and
    // so change queue_.
    const Event e = queue_.back();
    queue_.pop_back();
    if (const Handler& h = handlers_[static_cast<unsigned>(e.kind)]) {
      firing_ = true;
      firing_when_ = e.when;
      h(now_, e);
      firing_ = false;
    }
  }
}

void Scheduler::save(StateWriter& w) const {
  w.begin("scheduler", 1);
  w.u64(now_);
  w.u64(next_seq_);
  // In firing order, so that equal states give equal bytes whatever the heap's layout.
  std::vector<Event> sorted = queue_;
  std::sort(sorted.begin(), sorted.end(),
            [](const Event& a, const Event& b) { return later(b, a); });
  w.u64(sorted.size());
  for (const Event& e : sorted) {
    w.u64(e.when);
    w.u64(e.seq);
    w.e(e.kind);
    w.u64(e.arg);
  }
  w.end();
}

void Scheduler::load(StateReader& r) {
  r.begin("scheduler", 1);
  const Time now = r.u64();
  const std::uint64_t next_seq = r.u64();
  // An event is stored as four 8-byte fields, hence 32.
  std::vector<Event> q(r.count(32));
  for (Event& e : q) {
    e.when = r.u64();
    e.seq = r.u64();
    e.kind = r.e(EventKind::Test);
    e.arg = r.u64();
    if (e.seq == 0 || e.seq >= next_seq)
      r.fail("event order " + std::to_string(e.seq) + " out of range");
    if (e.when < now) r.fail("an event due before the clock");
  }
  r.end();
  // Members change only after the whole section has passed, so a refused state leaves the
  // scheduler as it was.
  now_ = now;
  next_seq_ = next_seq;
  queue_ = std::move(q);
  std::make_heap(queue_.begin(), queue_.end(), later);
}

}  // namespace sim
