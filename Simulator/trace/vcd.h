// VCD waveform writer: every board signal as a one-bit wire, 1 ns timescale or coarser.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "board/signals.h"
#include "soc/time.h"

namespace sim::trace {

class VcdWriter {
 public:
  // Opens `path`, declares every wire `signals` has now under module `scope` with its
  // current level as of `start`, and records each later change. Times are in units of
  // `unit_ns` (1, 10, 100 or 1000 ns), rounded down: changes within one unit share its
  // timestamp, the last one shows. Throws std::runtime_error when the file cannot be written,
  // std::invalid_argument for another unit.
  VcdWriter(const std::string& path, Signals& signals, Time start = 0,
            std::string_view scope = "board", unsigned unit_ns = 1);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Marks `now` and writes out what is buffered, so the file on disk is a whole waveform up to
  // `now`; later changes follow as usual. Throws std::runtime_error on a write error.
  void flush(Time now);
  // Marks the end of the run (so viewers show the last levels up to it) and closes the
  // file; throws std::runtime_error on a write error. Later changes are ignored.
  void finish(Time end);

  // The short identifier of the n-th wire ("!", "\"", ... "~", "!\"", ...).
  static std::string identifier(std::size_t n);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the subscription, which outlives no one
};

}  // namespace sim::trace
