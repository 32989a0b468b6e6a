// Named board wires (pin levels, LED conduction, serial lines) that notify subscribers on change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "periph/level.h"
#include "soc/time.h"

namespace sim {

using SignalId = std::uint32_t;

class Signals {  // named wires; fire only on change
 public:
  // Adds a wire; names are unique (a duplicate name throws std::invalid_argument).
  SignalId add(std::string name, Level initial);
  // Changes a wire and tells every subscriber; no-op when the level is unchanged.
  void set(SignalId id, Level v, Time now);

  using Hook = std::function<void(SignalId, Level, Time)>;
  void subscribe(Hook h);

  std::size_t size() const { return names_.size(); }
  const std::string& name(SignalId id) const { return names_.at(id); }
  Level value(SignalId id) const { return values_.at(id); }
  std::optional<SignalId> find(std::string_view name) const;

 private:
  std::vector<std::string> names_;
  std::vector<Level> values_;
  std::unordered_map<std::string, SignalId> by_name_;
  std::vector<Hook> hooks_;
};

// Every signal's level when the history starts and each change after it, in time order. It
// records for as long as it lives (it must not outlive the Signals); a copy is a snapshot of
// what was recorded so far.
class SignalHistory {
 public:
  struct Edge {
    Time t;
    Level v;
  };
  explicit SignalHistory(Signals& signals) : initial_(signals.size()), edges_(signals.size()) {
    for (SignalId id = 0; id < signals.size(); ++id) initial_[id] = signals.value(id);
    signals.subscribe([this](SignalId id, Level v, Time t) {
      if (id < edges_.size()) edges_[id].push_back({t, v});
    });
  }
  Level initial(SignalId id) const { return initial_.at(id); }
  const std::vector<Edge>& edges(SignalId id) const { return edges_.at(id); }
  // The level at time t (the initial one before the first change).
  Level at(SignalId id, Time t) const {
    Level l = initial(id);
    for (const Edge& e : edges(id)) {
      if (e.t > t) break;
      l = e.v;
    }
    return l;
  }

 private:
  std::vector<Level> initial_;
  std::vector<std::vector<Edge>> edges_;
};

}  // namespace sim
