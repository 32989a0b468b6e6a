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

}  // namespace sim
