// Named board wires.
#include "board/signals.h"

#include <stdexcept>

namespace sim {

// Keeps the wires in parallel vectors indexed by SignalId, with a map from name back to id; the
// duplicate check comes before either vector grows, so a throw leaves them in step.
SignalId Signals::add(std::string name, Level initial) {
  const auto id = static_cast<SignalId>(names_.size());
  if (!by_name_.emplace(name, id).second)
    throw std::invalid_argument("duplicate signal name: " + name);
  names_.push_back(std::move(name));
  values_.push_back(initial);
  return id;
}

void Signals::set(SignalId id, Level v, Time now) {
  Level& cur = values_.at(id);
  if (cur == v) return;
  // Stored before the hooks run, so a hook that reads this wire sees its new level.
  cur = v;
  for (const Hook& h : hooks_) h(id, v, now);
}

void Signals::subscribe(Hook h) {
  hooks_.push_back(std::move(h));
}

std::optional<SignalId> Signals::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace sim
