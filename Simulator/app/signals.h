// SIGINT, SIGTERM and SIGHUP as requests to stop a run: once cleanly, twice at once.
#pragma once

#include <signal.h>

#include <array>
#include <csignal>
#include <cstddef>

namespace sim {

// The exit status when a second signal ended a run at once.
inline constexpr int kStoppedAtOnce = 130;

namespace detail {
// Set by the handler: stop by the first signal, stop_now by a second one.
inline volatile std::sig_atomic_t stop = 0;
inline volatile std::sig_atomic_t stop_now = 0;

extern "C" inline void on_stop_signal(int) {
  if (stop) stop_now = 1;
  stop = 1;
}
}  // namespace detail

// Catches SIGINT, SIGTERM and SIGHUP for its lifetime, so that a run ends where it can still
// report (trace files finished, the summary or the JSON printed). A signal inherited as
// ignored (a background job, nohup) stays ignored. No SA_RESTART: a write blocked on a full
// pipe gives up when asked to.
class StopSignals {
 public:
  StopSignals() {
    detail::stop = 0;
    detail::stop_now = 0;
    struct sigaction sa {};
    sa.sa_handler = detail::on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &sa, nullptr);
    }
  }
  // After a stop was asked for, the handlers stay: a second signal that arrives while the
  // process winds down (a fast run ends within microseconds) then still counts as "at once"
  // instead of killing it.
  ~StopSignals() {
    if (detail::stop) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // A first signal came: end the run at the next point where it can report.
  static bool asked() { return detail::stop != 0; }
  // A second one came: end it at once.
  static bool asked_now() { return detail::stop_now != 0; }

 private:
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> old_{};
};

}  // namespace sim
