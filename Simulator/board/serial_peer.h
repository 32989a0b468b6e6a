// The device at the far end of the serial port: decodes the board's (inverted) transmit line and
// drives its receive line with frames on command.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "board/events.h"
#include "board/signals.h"
#include "soc/scheduler.h"
#include "soc/time.h"

namespace sim {

class SerialPeer {
 public:
  static constexpr std::uint32_t kBaud = 16'667;
  static constexpr Time kBit = period_of(kBaud);

  using Drive = std::function<void(Level, Time)>;
  using Emit = std::function<void(const BoardEvent&)>;
  // `drive` sets the level the peer puts on the receive line; the line idles high from the start.
  SerialPeer(Scheduler& sched, Drive drive, Emit emit);
  // The level of the board's transmit pin changed. The line idles low: a rise starts a frame.
  void tx_line(Level level, Time now);
  // Queues one 8N1 frame at `at` (or when the frame before it has ended, if later).
  void send(Time at, std::uint8_t byte, RxMark mark);
  // Puts the receive line in its idle (high) state; call once the drive target is ready.
  void start(Time now) { drive_(Level::High, now); }

  const std::vector<std::pair<Time, std::uint8_t>>& decoded() const { return decoded_; }
  // Frames put on the line so far (start time, byte).
  const std::vector<std::pair<Time, std::uint8_t>>& sent() const { return sent_; }
  std::uint64_t framing_errors() const { return framing_errors_; }
  std::uint64_t glitches() const { return glitches_; }  // start pulses shorter than half a bit

 private:
  Level level_at(Time t) const;
  void check_start(Time now);
  void decode(Time now);

  Scheduler& sched_;
  Drive drive_;
  Emit emit_;

  // Transmit-line decoder: edges since the start of the frame being received.
  bool in_frame_ = false;
  Time frame_start_ = 0;
  Level line_ = Level::Z;
  Level before_frame_ = Level::Low;
  std::vector<std::pair<Time, Level>> edges_;

  Time line_free_ = 0;  // when the receive line is next free for a frame
  std::vector<std::pair<Time, std::uint8_t>> decoded_, sent_;
  std::uint64_t framing_errors_ = 0;
  std::uint64_t glitches_ = 0;
};

}  // namespace sim
