// The whole-board run behind boardsim's command line.
#include "app/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <memory>
#include <thread>

#include "app/live.h"
#include "board/machine.h"
#include "trace/events.h"
#include "trace/vcd.h"

namespace boardsim {
namespace {

// Set by the handlers: g_stop by the first SIGINT, SIGTERM or SIGHUP (end the run cleanly),
// g_stop_now by a second one (end it at once, still closing the trace files).
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_stop_now = 0;

extern "C" void on_stop_signal(int) {
  if (g_stop) g_stop_now = 1;
  g_stop = 1;
}

// Catches SIGINT, SIGTERM and SIGHUP for the run's lifetime, so that the traces are finished
// and closed however the run is ended. A signal inherited as ignored (a background job,
// nohup) stays ignored. No SA_RESTART: a write blocked on a full pipe gives up when asked to.
class StopSignals {
 public:
  StopSignals() {
    g_stop = 0;
    g_stop_now = 0;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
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
    if (g_stop) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> old_{};
};

// A trace that is the summary's own stream (by device and inode) would be interleaved with
// it; /dev/null and the like, which keep nothing, are harmless.
bool is_stream(const std::string& path, std::FILE* stream) {
  struct stat p {
  }, s{};
  if (::stat(path.c_str(), &p) != 0 || ::fstat(::fileno(stream), &s) != 0) return false;
  if (p.st_dev != s.st_dev || p.st_ino != s.st_ino) return false;
  return !(S_ISCHR(s.st_mode) && ::isatty(::fileno(stream)) == 0);
}

sim::RxMark to_mark(ByteMark m) {
  switch (m) {
    case ByteMark::None:
      return sim::RxMark::None;
    case ByteMark::Framing:
      return sim::RxMark::Framing;
    case ByteMark::Noise:
      return sim::RxMark::Noise;
    case ByteMark::Break:
      return sim::RxMark::Break;
  }
  return sim::RxMark::None;
}

using Clock = std::chrono::steady_clock;

double seconds(sim::Time t) {
  return static_cast<double>(t) / static_cast<double>(sim::kTicksPerSecond);
}

// Wall-clock account of a run: seconds since it began and seconds spent simulating.
struct Pace {
  double wall = 0, busy = 0;
  bool paced = false;
};

LiveSnapshot snapshot(const sim::Machine& m, const LiveBoard& board, sim::Time start, const Pace& p,
                      const std::string& state) {
  LiveSnapshot s;
  s.sim_time = m.now();
  s.speed = p.wall > 0 ? seconds(m.now() - start) / p.wall : 0;
  s.paced = p.paced;
  s.possible = p.busy > 0 ? seconds(m.now() - start) / p.busy : 0;
  board.fill(s);
  s.state = state;
  return s;
}

struct ResolvedPeek {
  std::string text;
  std::uint32_t address;
  unsigned words;
};

void print_summary(std::FILE* out, const sim::Stats& st, double wall) {
  const double speed = wall > 0 ? seconds(st.sim_time) / wall : 0;
  std::fprintf(out,
               "simulated time  %s\n"
               "cycles          %" PRIu64
               " (zero wait states)\n"
               "instructions    %" PRIu64
               "\n"
               "skipped cycles  %" PRIu64
               " (idle loops fast-forwarded)\n"
               "wall time       %.3f s\n"
               "speed           %.2fx real time\n"
               "gate steps      %" PRIu64
               "\n"
               "bytes out       %" PRIu64
               "\n"
               "bytes in        %" PRIu64
               "\n"
               "stopped by      %s\n",
               format_seconds(st.sim_time).c_str(), st.cycles, st.instructions, st.skipped_cycles,
               wall, speed, st.gate_steps, st.bytes_out, st.bytes_in,
               st.stop.empty() ? "unknown" : st.stop.c_str());
}

void print_peeks(std::FILE* out, sim::Machine& m, const std::vector<ResolvedPeek>& peeks) {
  for (const ResolvedPeek& p : peeks) {
    std::fprintf(out, "peek %s", p.text.c_str());
    for (unsigned i = 0; i < p.words; ++i) {
      const std::uint32_t a = p.address + 4 * i;
      if (i % 4 == 0) std::fprintf(out, "\n  0x%08" PRIX32 ":", a);
      if (const auto v = m.peek32(a)) {
        std::fprintf(out, " 0x%08" PRIX32, *v);
      } else {
        std::fprintf(out, " ----------");  // nothing mapped there
      }
    }
    std::fputc('\n', out);
  }
}

}  // namespace

int run_board(const Options& o, std::FILE* out, std::FILE* err) {
  for (const auto& [option, path] : {std::pair{"--vcd", &o.vcd}, std::pair{"--events", &o.events}})
    if (!path->empty() && is_stream(*path, out)) {
      std::fprintf(err,
                   "boardsim: %s: %s is standard output, where the summary goes; name a file\n",
                   option, path->c_str());
      return 2;
    }
  sim::MachineConfig cfg;
  cfg.images = o.images;
  cfg.seed = o.seed;
  cfg.idle_skip = !o.no_skip;
  for (const Fault& f : o.faults) {
    if (f.kind == Fault::Kind::PllNoLock) {
      cfg.pll_never_locks = true;
    } else {
      cfg.pll_running = true;
      if (f.pll_mul) cfg.pll_running_mul = *f.pll_mul;
    }
  }

  // The traces outlive the Machine, whose sinks and hooks point at them.
  std::unique_ptr<sim::trace::VcdWriter> vcd;
  std::unique_ptr<sim::trace::EventLog> events;
  LiveBoard view;
  std::unique_ptr<sim::Machine> machine;
  try {
    machine = std::make_unique<sim::Machine>(cfg);
  } catch (const std::exception& e) {
    std::fprintf(err, "boardsim: %s\n", e.what());
    return 1;
  }
  sim::Machine& m = *machine;

  std::vector<ResolvedPeek> peeks;
  for (const Peek& p : o.peeks) {
    std::uint32_t a = 0;
    if (p.address) {
      a = *p.address;
    } else if (const auto s = m.symbol(p.symbol)) {
      a = *s & ~3u;
    } else {
      std::fprintf(err, "boardsim: --peek: no symbol \"%s\" in the firmware image\n",
                   p.symbol.c_str());
      return 2;
    }
    peeks.push_back({p.text, a, p.words});
  }

  try {
    for (const UartRx& rx : o.uart_rx)
      for (const RxByte& b : rx.bytes) m.uart_send(rx.at, b.value, to_mark(b.mark));
    for (const PinHold& p : o.pins) {
      if (p.low || !p.to) {
        m.hold_pin(p.label, p.low, p.from, p.to);
      } else {  // released for a while, then back to ground
        m.hold_pin(p.label, false, p.from, std::nullopt);
        m.hold_pin(p.label, true, *p.to, std::nullopt);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(err, "boardsim: %s\n", e.what());
    return 2;
  }

  const bool live = o.live.value_or(::isatty(::fileno(out)) != 0);
  const bool paced = live && !o.fast;
  int status = 0;
  const sim::Time start = m.now();
  const auto wall_start = Clock::now();
  const auto wall_since = [&] {
    return std::chrono::duration<double>(Clock::now() - wall_start).count();
  };

  try {
    if (!o.vcd.empty()) vcd = std::make_unique<sim::trace::VcdWriter>(o.vcd, m.signals(), m.now());
    if (!o.events.empty()) {
      events = std::make_unique<sim::trace::EventLog>(o.events);
      m.on_event([log = events.get()](const sim::BoardEvent& e) { log->write(e); });
    }

    StopSignals guard;
    std::unique_ptr<LiveScreen> screen;
    if (live) {
      screen = std::make_unique<LiveScreen>(out);
      m.on_event([&view](const sim::BoardEvent& e) { view.apply(e); });
    } else if (!o.time) {
      std::fputs("boardsim: running until interrupted (Ctrl-C)\n", err);
      std::fflush(err);
    }
    const sim::Time end = o.time ? sim::sat_add(start, *o.time) : sim::kNever;
    // The run goes in slices of simulated time, to look at the clock (live view, pacing) and at
    // the stop signals in between. With the live view a slice is 20 ms; without it a slice
    // doubles while it takes little wall time, so that a fast run is not cut up for nothing
    // and Ctrl-C is still seen within about 50 ms.
    constexpr sim::Time kSlice = 20 * sim::kTicksPerMs;
    constexpr sim::Time kMaxSlice = 100 * sim::kTicksPerSecond;
    constexpr double kQuickSlice = 0.025;  // wall seconds
    constexpr double kFrame = 0.035;       // wall seconds between redraws
    sim::Time slice = kSlice;
    double next_frame = 0;
    Pace pace{0, 0, paced};
    while (!g_stop && !m.stopped() && m.now() < end) {
      const double before = wall_since();
      m.run_until(std::min(end, sim::sat_add(m.now(), slice)));
      if (!screen) {
        const double took = wall_since() - before;
        if (took < kQuickSlice && slice < kMaxSlice)
          slice *= 2;
        else if (took > 2 * kQuickSlice && slice > kSlice)
          slice /= 2;
        continue;
      }
      pace.wall = wall_since();
      pace.busy += pace.wall - before;
      if (paced && !g_stop) {
        const double ahead = seconds(m.now() - start) - pace.wall;
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        pace.wall = wall_since();
      }
      if (pace.wall >= next_frame && !g_stop) {
        screen->draw(snapshot(m, view, start, pace, "running"));
        next_frame = pace.wall + kFrame;
      }
    }
    const double wall = wall_since();
    pace.wall = wall;
    const bool interrupted = g_stop != 0;
    const std::string state = interrupted   ? "interrupted"
                              : m.stopped() ? "stopped: " + m.stats().stop
                                            : "done";
    if (screen) {
      if (!g_stop_now) screen->draw(snapshot(m, view, start, pace, state));
      screen->restore();
    }
    if (vcd) vcd->finish(m.now());
    if (events) events->close();
    if (g_stop_now) {  // asked twice: the files are complete, the rest is skipped
      std::fflush(out);
      return kStoppedAtOnce;
    }
    sim::Stats st = m.stats();
    if (interrupted) st.stop = "interrupt";
    print_summary(out, st, wall);
    print_peeks(out, m, peeks);
    if (m.stopped()) status = 3;
  } catch (const std::exception& e) {
    std::fprintf(err, "boardsim: %s\n", e.what());
    status = 1;
  }
  std::fflush(out);
  return status;
}

}  // namespace boardsim
