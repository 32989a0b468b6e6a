// A debugger's breakpoint addresses: a sorted set, searched in O(log n).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sim {

class BreakpointSet {
 public:
  bool empty() const { return addrs_.empty(); }
  bool contains(std::uint32_t addr) const {
    return !addrs_.empty() && std::binary_search(addrs_.begin(), addrs_.end(), addr);
  }
  // False when it was already there / not there.
  bool insert(std::uint32_t addr) {
    const auto at = std::lower_bound(addrs_.begin(), addrs_.end(), addr);
    if (at != addrs_.end() && *at == addr) return false;
    addrs_.insert(at, addr);
    return true;
  }
  bool erase(std::uint32_t addr) {
    const auto at = std::lower_bound(addrs_.begin(), addrs_.end(), addr);
    if (at == addrs_.end() || *at != addr) return false;
    addrs_.erase(at);
    return true;
  }
  // Replaces the set (repeats dropped); false when that changes nothing.
  bool assign(std::vector<std::uint32_t> addrs) {
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    if (addrs == addrs_) return false;
    addrs_ = std::move(addrs);
    return true;
  }
  const std::vector<std::uint32_t>& addresses() const { return addrs_; }  // sorted

 private:
  std::vector<std::uint32_t> addrs_;
};

}  // namespace sim
