// Tests' own timed actions: a closure per event, kept here so that the scheduler holds data only.
#pragma once

#include <deque>
#include <functional>
#include <utility>

#include "soc/scheduler.h"

namespace simtest {

class TestEvents {
 public:
  explicit TestEvents(sim::Scheduler& s) : sched_(s) {
    s.on(sim::EventKind::Test, [this](sim::Time now, const sim::Event& e) {
      auto f = std::move(actions_[e.arg]);
      f(now);
    });
  }
  sim::Scheduler::Handle at(sim::Time t, std::function<void(sim::Time)> f) {
    actions_.push_back(std::move(f));
    return sched_.at(t, sim::EventKind::Test, actions_.size() - 1);
  }

 private:
  sim::Scheduler& sched_;
  std::deque<std::function<void(sim::Time)>> actions_;
};

}  // namespace simtest
