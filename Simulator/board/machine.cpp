// The whole board. (Placeholder until the core and peripheral models are in the tree.)
#include "board/machine.h"

namespace sim {

struct Machine::Impl {
  Signals signals;
  std::vector<std::pair<Time, std::uint8_t>> none;
};

Machine::Machine(const MachineConfig&) { throw Error("boardsim: machine not available in this build yet"); }
Machine::~Machine() = default;
void Machine::run_until(Time) {}
void Machine::run_for(Time) {}
Time Machine::now() const { return 0; }
bool Machine::stopped() const { return true; }
Signals& Machine::signals() { return impl_->signals; }
void Machine::on_event(std::function<void(const BoardEvent&)>) {}
void Machine::uart_send(Time, std::uint8_t, RxMark) {}
void Machine::hold_pin(const std::string&, bool, Time, std::optional<Time>) {}
std::optional<std::uint32_t> Machine::peek32(std::uint32_t) { return std::nullopt; }
std::optional<std::uint32_t> Machine::symbol(std::string_view) const { return std::nullopt; }
Stats Machine::stats() const { return {}; }
const std::vector<std::pair<Time, std::uint8_t>>& Machine::uart_out() const { return impl_->none; }
const std::vector<std::pair<Time, std::uint8_t>>& Machine::uart_in() const { return impl_->none; }
bool Machine::led_shown(int) const { return false; }
std::uint32_t Machine::gates() const { return 0; }

}  // namespace sim
