// A run watched from browser pages: events in, frames out, commands as session inputs.
#include "app/web/watch.h"

#include <algorithm>
#include <cinttypes>

#include "session/times.h"

namespace sim::web {
namespace {

// Ties one simulation session to its browser pages. Board events are applied to a page-side board
// model as they happen, and each due frame combines that model with the time, speed and run state
// and hands the result to the HTTP server. In the other direction, commands queued by the server
// are drained on the caller's thread and become session inputs or pacing changes. A pacing change
// also empties the speed samples, so the next measurement starts from the new pace.
constexpr Time kInputOffset = from_ns(75);  // exactly 216 216 ticks
static_assert(kInputOffset * 1000 == 75 * kTicksPerUs);
// The speed shown is measured over about this many wall seconds.
constexpr double kSpeedWindow = 1.0;

}  // namespace

// The result is strictly later than `now`. At 10.020 us it is 10.075 us; at 10.075 us or 10.080 us
// that candidate is no longer ahead, so it becomes 11.075 us.
Time input_time(Time now) {
  const Time us = now / kTicksPerUs;
  const Time t = us * kTicksPerUs + kInputOffset;
  return t > now ? t : t + kTicksPerUs;
}

std::string option_time(Time t) {
  const std::uint64_t ns = to_ns(t);
  char buf[40];
  // The nine-digit padding keeps the fraction's leading zeros: 1250000075 ns prints as
  // "1.250000075s", where unpadded digits would read as 1.250000075 only by luck.
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%09" PRIu64 "s", ns / 1'000'000'000,
                ns % 1'000'000'000);
  return buf;
}

Watch::Watch(Session& session, const gdb::ListenAddress& where, Speed speed, std::FILE* log)
    : session_(session),
      log_(log),
      board_(session.machine().board()),
      server_(session.machine().board(), where, log),
      speed_(speed) {
  // The callback captures `this`, so the Watch has to stay alive for as long as the machine can
  // raise events.
  session_.machine().on_event([this](const BoardEvent& e) { board_.apply(e); });
}

bool Watch::take_commands() {
  bool repace = false;
  for (Command& c : server_.take_commands()) {
    std::visit(Overloaded{
                   [&](SwitchCommand& sw) {
                     const Time at = input_time(session_.machine().now());
                     session_.add_input(PinHold{sw.label, sw.closed, at, {}});
                     std::fprintf(log_, "boardsim: web: --pin %s=%s@%s\n", sw.label.c_str(),
                                  sw.closed ? "low" : "open", option_time(at).c_str());
                   },
                   [&](SendCommand& send) {
                     UartRx rx;
                     rx.at = input_time(session_.machine().now());
                     std::string bytes;
                     // The hex text is built beside the input for the log: bytes 0x41 and 0x0D
                     // come out as "41,0D".
                     for (const std::uint8_t b : send.bytes) {
                       rx.bytes.push_back({b, RxMark::None});
                       char hex[4];
                       std::snprintf(hex, sizeof hex, "%s%02X", bytes.empty() ? "" : ",", b);
                       bytes += hex;
                     }
                     session_.add_input(rx);
                     std::fprintf(log_, "boardsim: web: --uart-rx %s:%s\n",
                                  option_time(rx.at).c_str(), bytes.c_str());
                   },
                   [&](SpeedCommand& s) {
                     // Or-ing keeps an earlier change in the same batch; repeating the current
                     // speed does not count as one.
                     repace = repace || s.speed != speed_;
                     speed_ = s.speed;
                   },
                   [&](RunCommand& r) {
                     // `run` equal to `paused_` means the state flips: run while paused resumes,
                     // and not-run while running pauses.
                     repace = repace || r.run == paused_;
                     paused_ = !r.run;
                   },
               },
               c);
  }
  std::fflush(log_);
  // Samples from before the change would blend the old pace, or the time spent paused, into the
  // new speed.
  if (repace) samples_.clear();
  return repace;
}

double Watch::measured_speed(double wall) {
  const Time now = session_.machine().now();
  // The oldest sample goes once its successor is itself a full window old. With samples at 0.0,
  // 0.5, 1.2 and 1.6 s, the 0.0 one is dropped because 0.5 is 1.1 s old, and the speed covers 1.1
  // s.
  samples_.emplace_back(wall, now);
  while (samples_.size() > 2 && wall - samples_[1].first >= kSpeedWindow) samples_.pop_front();
  const auto& [w0, t0] = samples_.front();
  // Right after a clear, the sample just added is also the front one, so no wall time has passed
  // and the result is 0 instead of a division by zero.
  return wall > w0 ? to_seconds(now - t0) / (wall - w0) : 0;
}

void Watch::frame(double wall, const std::string& state, bool force) {
  // A forced frame skips this test but still moves the due time. After a long gap the due time
  // jumps to `wall`, so missed frames are not made up in a burst.
  if (!force && wall < next_frame_) return;
  // Steady on average: a frame a little late does not push the later ones back.
  next_frame_ = std::max(next_frame_ + 1 / kFramesPerSecond, wall);
  const Machine& m = session_.machine();
  Frame f;
  f.sim_time = m.now();
  f.speed = paused_ ? 0 : measured_speed(wall);
  f.choice = speed_;
  f.paused = paused_;
  f.state = paused_ && state == "running" ? "paused" : state;
  f.gates = board_.gate_levels();
  f.leds = board_.leds_seen(m.now());
  f.closed = board_.closed();
  f.bytes_out = board_.bytes_out();
  f.bytes_in = board_.bytes_in();
  server_.publish(f, board_.take_serial());
}

}  // namespace sim::web
