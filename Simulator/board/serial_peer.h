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

class StateWriter;
class StateReader;

class SerialPeer {
 public:
  using Drive = std::function<void(Level, Time)>;
  using Emit = std::function<void(const BoardEvent&)>;
  // A peer at `baud` (8N1 both ways). `drive` sets the level the peer puts on the receive line;
  // the line idles high from the start.
  SerialPeer(Scheduler& sched, std::uint32_t baud, Drive drive, Emit emit);

  std::uint32_t baud() const { return baud_; }
  Time bit_time() const { return bit_; }  // one bit on the line, in ticks
  // The level of the board's transmit pin changed. The line idles low: a rise starts a frame.
  void tx_line(Level level, Time now);
  // Queues one 8N1 frame for `at`. Frames go out in order of `at`, whatever the order of the
  // calls; frames for the same `at` form one burst, back to back in call order. A frame whose
  // time finds the line busy (an earlier burst still sending) follows it back to back, and its
  // UartIn event carries the start it would have had (`requested`). A time already past is
  // sent now, also with `requested` set.
  void send(Time at, std::uint8_t byte, RxMark mark);
  // Puts the receive line in its idle (high) state; call once the drive target is ready.
  void start(Time now) { drive_(Level::High, now); }

  const std::vector<std::pair<Time, std::uint8_t>>& decoded() const { return decoded_; }
  // Frames put on the line so far (start time, byte).
  const std::vector<std::pair<Time, std::uint8_t>>& sent() const { return sent_; }
  // Drops the frames of both histories that started before `t` (the counts stay).
  void forget_before(Time t);
  // Bytes decoded and frames sent since the machine started, also those before a loaded state
  // (the histories above hold only what this peer saw).
  std::uint64_t decoded_count() const { return decoded_count_; }
  std::uint64_t sent_count() const { return sent_count_; }
  std::uint64_t framing_errors() const { return framing_errors_; }
  std::uint64_t glitches() const { return glitches_; }  // start pulses shorter than half a bit

 private:
  // A queued frame, 16 bytes: ordered by `at`, then by call (`seq`: 2^48 frames are more than
  // the line carries in the clock's 74 days or memory holds queued).
  struct Pending {
    Time at;
    std::uint64_t seq : 48;
    std::uint64_t byte : 8;
    std::uint64_t mark : 8;
  };
  // Heap order: the earliest frame on top.
  static bool later(const Pending& a, const Pending& b) {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }

 public:
  struct Saved;
  // The decoder's frame in progress, the queued frames, the line bookkeeping, the handle of the
  // event that starts the next frame and the counts. Its scheduled events are the scheduler's.
  void save(StateWriter& w) const;
  // Reads and checks a saved peer (at this peer's rate) without applying it; restore() applies.
  Saved read_state(StateReader& r) const;
  void restore(Saved s);

 private:
  Level level_at(Time t) const;
  void check_start(Time now);
  void decode(Time now);
  void arm();
  void put_on_line(Time now);
  void drive_at(Time t, Level level);  // schedules the receive line's next level

  Scheduler& sched_;
  std::uint32_t baud_;
  Time bit_;
  Drive drive_;
  Emit emit_;

  // Transmit-line decoder: edges since the start of the frame being received.
  bool in_frame_ = false;
  Time frame_start_ = 0;
  Level line_ = Level::Z;
  Level before_frame_ = Level::Low;
  std::vector<std::pair<Time, Level>> edges_;

  // Receive-line generator: only the frame on the line has its edges scheduled.
  std::vector<Pending> pending_;  // a heap under `later`
  std::uint64_t next_seq_ = 0;
  Scheduler::Handle next_event_ = 0;  // starts the next frame; 0 when none is scheduled
  Time next_event_at_ = kNever;
  Time line_free_ = 0;      // when the receive line is next free for a frame
  Time burst_at_ = kNever;  // `at` of the burst last put on the line
  Time burst_next_ = 0;     // where its next frame would start with the line to itself
  std::vector<std::pair<Time, std::uint8_t>> decoded_, sent_;
  std::uint64_t decoded_count_ = 0, sent_count_ = 0;
  std::uint64_t framing_errors_ = 0;
  std::uint64_t glitches_ = 0;
};

struct SerialPeer::Saved {
  bool in_frame;
  Time frame_start;
  Level line, before_frame;
  std::vector<std::pair<Time, Level>> edges;
  std::vector<Pending> pending;
  std::uint64_t next_seq;
  Scheduler::Handle next_event;
  Time next_event_at, line_free, burst_at, burst_next;
  std::uint64_t decoded_count, sent_count, framing_errors, glitches;
};

}  // namespace sim
