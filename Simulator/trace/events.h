// Event log writer: one JSON object per board event, one per line (JSON Lines).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "board/events.h"
#include "trace/out_file.h"

namespace sim::trace {

// The event as one JSON object without the newline, e.g.
// {"t_ns":788004321,"type":"uart_out","byte":10}.
std::string event_json(const BoardEvent& e);

// Writes each event as it comes, except repeats of the last access event written (the same
// report at a later time): those are held, and written as one event when an event of any other
// kind or report comes, or at close(). That event is the first repeat with "count" (how many it
// stands for, 2 or more) and "last_ns" (the time of the last); a single repeat is written as it
// came. Times stay in order, and a fault storm (228 000 HardFaults a simulated second) takes
// two lines per other event instead of one per fault.
class EventLog {
 public:
  // Opens (truncates) `path`; throws std::runtime_error naming the file and the reason.
  explicit EventLog(const std::string& path) : out_(path) {}
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void write(const BoardEvent& e);
  // Writes the held repeats, flushes and closes; throws std::runtime_error on a write error.
  void close();

 private:
  void put(const BoardEvent& e);
  void put_repeats();

  OutFile out_;
  std::string line_;
  std::optional<AccessEvent> last_access_;  // the last access event written
  AccessEvent repeats_{};                   // the first of its repeats held since, and
  std::uint64_t held_ = 0;                  // how many
};

}  // namespace sim::trace
