// Scenario test support: a board built from the images, and a record of every signal edge.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/machine.h"

namespace sim::scenario {

constexpr Time kMs = kTicksPerMs;
constexpr Time kUs = kTicksPerUs;
// Slack for software latency (interrupt entry, the loop's pass) on top of exact timer times.
constexpr Time kSlack = 50 * kUs;

inline double ms(Time t) {
  return double(t) / double(kMs);
}

// The images the firmware build made; a missing one is reported by name.
inline MachineConfig board_config() {
  MachineConfig cfg;
  for (const char* path : {STARTER_ELF, FIRMWARE_ELF}) {
    if (!std::filesystem::exists(path))
      ADD_FAILURE() << "image " << path << " is missing: build the firmware preset first";
    cfg.images.push_back(path);
  }
  return cfg;
}

inline bool images_present() {
  return std::filesystem::exists(STARTER_ELF) && std::filesystem::exists(FIRMWARE_ELF);
}
inline std::string missing_images() {
  return std::string("firmware images missing (") + STARTER_ELF + ", " + FIRMWARE_ELF +
         "): build the firmware preset first";
}

// Every edge of every signal, in time order per signal, looked up by name.
class Trace {
 public:
  explicit Trace(Machine& m) : signals_(m.signals()), history_(m.signals()) {}
  using Edge = SignalHistory::Edge;
  const std::vector<Edge>& edges(const std::string& name) const { return history_.edges(id(name)); }
  // Times the signal changed to `v`.
  std::vector<Time> times_to(const std::string& name, Level v) const {
    std::vector<Time> out;
    for (const Edge& e : edges(name))
      if (e.v == v) out.push_back(e.t);
    return out;
  }
  std::vector<Time> rises(const std::string& name) const { return times_to(name, Level::High); }
  std::vector<Time> falls(const std::string& name) const { return times_to(name, Level::Low); }
  Level at(const std::string& name, Time t) const { return history_.at(id(name), t); }
  // The start of the scan: its first tick releases the LED lines, and LED_COM (no pull) floats.
  Time scan_start() const {
    const auto z = times_to("LED_COM", Level::Z);
    return z.empty() ? kNever : z.front();
  }
  // First time in `ts` at or after t; kNever when none.
  static Time first_after(const std::vector<Time>& ts, Time t) {
    for (Time x : ts)
      if (x >= t) return x;
    return kNever;
  }
  std::vector<Time> between(const std::vector<Time>& ts, Time from, Time to) const {
    std::vector<Time> out;
    for (Time t : ts)
      if (t >= from && t < to) out.push_back(t);
    return out;
  }

 private:
  SignalId id(const std::string& name) const {
    const auto i = signals_.find(name);
    if (!i) throw std::out_of_range("no signal " + name);
    return *i;
  }
  const Signals& signals_;
  SignalHistory history_;
};

inline std::string gate_name(int n) {
  return (n < 10 ? "Gate0" : "Gate") + std::to_string(n);
}

// A board that has booted up to the start of its scan, with every edge recorded.
struct Rig {
  explicit Rig(MachineConfig cfg) : machine(std::move(cfg)), trace(machine) {
    while (trace.scan_start() == kNever && machine.now() < 100 * kMs && !machine.stopped())
      machine.run_for(100 * kUs);
    scan = trace.scan_start();
  }
  // Scan tick k (tick 0 is the first, phase 0) for a tick period.
  Time tick(long k, Time period = 4 * kMs) const { return scan + Time(k) * period; }

  Machine machine;
  Trace trace;
  Time scan = kNever;
};

}  // namespace sim::scenario
