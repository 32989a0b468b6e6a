// Time-ordered queue of timed events; the core runs until the next one is due. Events are plain
// records (time, order, kind, argument) dispatched through one handler per kind, so the pending
// set can be saved, restored, copied and compared.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "soc/time.h"

namespace sim {

class StateWriter;
class StateReader;

// What an event does when it fires; its handler is set once, when the machine is wired.
enum class EventKind : std::uint8_t {
  Tim6Update,      // TIM6's next update event
  SysTickWrap,     // SysTick reaches zero
  IwdgExpiry,      // the independent watchdog runs out
  PllLock,         // the PLL locks
  UsartTxBit,      // USART1 puts bit `arg` of its frame on the line
  UsartRxBit,      // USART1 evaluates received bit `arg`
  UsartRxIdle,     // USART1's line has been idle for a frame
  UsartEnableAck,  // USART1 acknowledges TE / RE
  PeerStartCheck,  // the serial peer checks that a start bit holds
  PeerDecode,      // the serial peer decodes the frame it received
  PeerFrame,       // the serial peer puts its next queued frame on the line
  PeerDrive,       // the serial peer drives its line to level `arg`
  SwitchHold,      // a board switch `arg >> 1` closes (`arg & 1`) or opens
  Test,            // tests' own events
};
inline constexpr unsigned kEventKinds = static_cast<unsigned>(EventKind::Test) + 1;

struct Event {
  Time when;
  std::uint64_t seq;  // order among events due at the same time: the order of scheduling
  EventKind kind;
  std::uint64_t arg;
  bool operator==(const Event&) const = default;
};

class Scheduler {
 public:
  using Handle = std::uint64_t;  // an event's seq; 0 never names one
  // Called with the clock of record (which may be past `e.when`: the core's instruction in
  // progress ends after it) and the event.
  using Handler = std::function<void(Time now, const Event& e)>;

  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Time now() const { return now_; }
  // While an event fires: its own time (it may be due earlier than now()); else now().
  Time firing_time() const { return firing_ ? firing_when_ : now_; }
  // Moves the clock of record forward; the caller (the core's run loop) never passes a due event.
  void advance_to(Time t) { now_ = t; }

  // The handler of one kind of event (a later call replaces it).
  void on(EventKind kind, Handler h) { handlers_[static_cast<unsigned>(kind)] = std::move(h); }

  // Schedules an event at `when` (clamped to now). Events due at the same time fire in the
  // order they were scheduled, so runs are repeatable.
  Handle at(Time when, EventKind kind, std::uint64_t arg = 0);
  Handle after(Time delay, EventKind kind, std::uint64_t arg = 0) {
    return at(sat_add(now_, delay), kind, arg);
  }
  // Cancels a pending event; a handle that already fired or was cancelled is ignored.
  void cancel(Handle h);

  // Time of the earliest pending event, kNever when there is none.
  Time next_time() const { return queue_.empty() ? kNever : queue_.front().when; }
  // Fires, in order, every event due at or before now (including ones they schedule for now).
  void fire_due();

  // The pending events, in no particular order.
  std::span<const Event> pending() const { return queue_; }

  // The clock, the order counter and the pending events (handlers are wiring, not state).
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  // Heap order: the earliest (then first scheduled) event on top.
  static bool later(const Event& a, const Event& b) {
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
  }

  Time now_ = 0;
  bool firing_ = false;
  Time firing_when_ = 0;
  std::uint64_t next_seq_ = 1;
  std::vector<Event> queue_;  // a heap under `later`; few events are ever pending
  std::array<Handler, kEventKinds> handlers_{};
};

}  // namespace sim
