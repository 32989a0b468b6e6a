// Event log writer: one JSON object per board event, one per line (JSON Lines).
#pragma once

#include <string>
#include <string_view>

#include "board/events.h"
#include "trace/out_file.h"

namespace sim::trace {

// The event as one JSON object without the newline, e.g.
// {"t_ns":788004321,"type":"uart_out","byte":10}.
std::string event_json(const BoardEvent& e);

class EventLog {
 public:
  // Opens (truncates) `path`; throws std::runtime_error naming the file and the reason.
  explicit EventLog(const std::string& path) : out_(path) {}
  void write(const BoardEvent& e);
  // Flushes and closes; throws std::runtime_error on a write error.
  void close() { out_.close(); }

 private:
  OutFile out_;
  std::string line_;
};

}  // namespace sim::trace
