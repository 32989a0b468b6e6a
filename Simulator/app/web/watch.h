// A run watched from browser pages: the board's events kept as the page shows them, frames
// published at the frame rate, and the pages' commands taken as the session's inputs.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "app/gdb/server.h"
#include "app/web/page.h"
#include "app/web/server.h"
#include "session/session.h"

namespace sim::web {

// Frames a second sent to each page.
inline constexpr double kFramesPerSecond = 30;

// When an input a page gives while the machine is at `now` takes effect: the first time after
// `now` that is 75 ns past a whole microsecond. That is a whole number of nanoseconds, so the
// same input given as --uart-rx or --pin at that time ("12.000345075s") lands on the same
// tick, and off the core's clock edges, so it does not share its tick with the chip's own
// events whichever order they are queued in.
Time input_time(Time now);
// A time as --uart-rx and --pin take it, to the nanosecond: "12.000345075s".
std::string option_time(Time t);

class Watch {
 public:
  // Serves the session's board on `where`; throws std::runtime_error when it cannot listen.
  // The run starts at `speed`. Log lines go to `log`.
  Watch(Session& session, const gdb::ListenAddress& where, Speed speed, std::FILE* log);

  std::string url() const { return server_.url(); }
  Speed speed() const { return speed_; }
  bool paused() const { return paused_; }

  // Takes the pages' commands: bytes and switches become the session's inputs at
  // input_time(now), each logged as the option that gives it on the command line
  // ("boardsim: web: --pin LED_2__4_=low@1.250000075s"); speed and pause take effect now.
  // True when the pacing changed (speed, pause or run), so that the run loop starts pacing
  // afresh from here.
  bool take_commands();
  // Publishes a frame if one is due at `wall` (seconds since the run began), or at once with
  // `force`; `state` says how the run is ("running", "done", ...).
  void frame(double wall, const std::string& state, bool force = false);

 private:
  double measured_speed(double wall);

  Session& session_;
  std::FILE* log_;
  PageBoard board_;
  Server server_;
  Speed speed_;
  bool paused_ = false;
  double next_frame_ = 0;
  std::deque<std::pair<double, Time>> samples_;  // (wall, simulated) at recent frames
};

}  // namespace sim::web
