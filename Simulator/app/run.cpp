// The whole-board run behind boardsim's command line.
#include "app/run.h"

#include <unistd.h>

#include <algorithm>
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

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) {
  g_interrupted = 1;
}

// Catches SIGINT / SIGTERM for the run's lifetime; a second Ctrl-C kills as usual.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  ~InterruptGuard() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct sigaction old_int_ {
  }, old_term_{};
};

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
               "wall time       %.3f s\n"
               "speed           %.2fx real time\n"
               "gate steps      %" PRIu64
               "\n"
               "bytes out       %" PRIu64
               "\n"
               "bytes in        %" PRIu64
               "\n"
               "stopped by      %s\n",
               format_seconds(st.sim_time).c_str(), st.cycles, st.instructions, wall, speed,
               st.gate_steps, st.bytes_out, st.bytes_in,
               st.stop.empty() ? "unknown" : st.stop.c_str());
  if (st.contentions) std::fprintf(out, "contentions     %" PRIu64 "\n", st.contentions);
  if (st.watchdog_resets) std::fprintf(out, "watchdog resets %" PRIu64 "\n", st.watchdog_resets);
  for (const auto& [block, n] : st.not_modelled)
    std::fprintf(out, "not modelled    %s: %" PRIu64 " access%s\n", block.c_str(), n,
                 n == 1 ? "" : "es");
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
  sim::MachineConfig cfg;
  cfg.images = o.images;
  cfg.seed = o.seed;
  cfg.strict = o.strict;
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

    InterruptGuard guard;
    std::unique_ptr<LiveScreen> screen;
    if (live) {
      screen = std::make_unique<LiveScreen>(out);
      m.on_event([&view](const sim::BoardEvent& e) { view.apply(e); });
    } else if (!o.time) {
      std::fputs("boardsim: running until interrupted (Ctrl-C)\n", err);
      std::fflush(err);
    }
    const sim::Time end = o.time ? start + *o.time : sim::kNever;
    constexpr sim::Time kSlice =
        20 * sim::kTicksPerMs;        // simulated time between looks at the clock
    constexpr double kFrame = 0.035;  // wall seconds between redraws
    double next_frame = 0;
    Pace pace{0, 0, paced};
    while (!g_interrupted && !m.stopped() && m.now() < end) {
      const double before = wall_since();
      m.run_until(std::min(end, m.now() + kSlice));
      if (!screen) continue;
      pace.wall = wall_since();
      pace.busy += pace.wall - before;
      if (paced) {
        const double ahead = seconds(m.now() - start) - pace.wall;
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        pace.wall = wall_since();
      }
      if (pace.wall >= next_frame) {
        screen->draw(snapshot(m, view, start, pace, "running"));
        next_frame = pace.wall + kFrame;
      }
    }
    const double wall = wall_since();
    pace.wall = wall;
    const std::string state = g_interrupted ? "interrupted"
                              : m.stopped() ? "stopped: " + m.stats().stop
                                            : "done";
    if (screen) {
      screen->draw(snapshot(m, view, start, pace, state));
      screen->restore();
    }
    if (vcd) vcd->finish(m.now());
    if (events) events->close();
    sim::Stats st = m.stats();
    if (g_interrupted) st.stop = "interrupt";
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
