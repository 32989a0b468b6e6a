// Access problems the peripheral models detect (unclocked, unknown, read-only, misconfigured).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "soc/scheduler.h"
#include "soc/time.h"

namespace sim {

// One firmware access (or configuration) the chip would ignore or mishandle, at the absolute
// address of the register (or unknown offset) concerned.
struct AccessProblem {
  Time time;
  const char* peripheral;
  std::uint32_t address;
  bool write;
  std::string what;
};

using ProblemSink = std::function<void(const AccessProblem&)>;

// Stamps problems with the simulated time and hands them to the one sink (none: dropped).
class Reporter {
 public:
  explicit Reporter(const Scheduler& sched) : sched_(sched) {}
  void set_sink(ProblemSink sink) { sink_ = std::move(sink); }
  void operator()(const char* peripheral, std::uint32_t address, bool write,
                  std::string what) const {
    if (sink_) sink_(AccessProblem{sched_.now(), peripheral, address, write, std::move(what)});
  }

 private:
  const Scheduler& sched_;
  ProblemSink sink_;
};

}  // namespace sim
