// The whole-board run behind boardsim's command line.
#include "app/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <thread>

#include "app/gdb/board_target.h"
#include "app/gdb/server.h"
#include "app/live.h"
#include "app/signals.h"
#include "app/uart_pty.h"
#include "app/web/watch.h"
#include "board/machine.h"
#include "chip/registers.h"
#include "chip/semihost.h"
#include "session/session.h"
#include "session/times.h"
#include "trace/profile_report.h"

namespace sim {
namespace {

// A trace that is the summary's own stream (by device and inode) would be interleaved with
// it; /dev/null and the like, which keep nothing, are harmless.
bool is_stream(const std::string& path, std::FILE* stream) {
  struct stat p {
  }, s{};
  if (::stat(path.c_str(), &p) != 0 || ::fstat(::fileno(stream), &s) != 0) return false;
  if (p.st_dev != s.st_dev || p.st_ino != s.st_ino) return false;
  return !(S_ISCHR(s.st_mode) && ::isatty(::fileno(stream)) == 0);
}

using Clock = std::chrono::steady_clock;

// An ostream's buffer that writes straight to a stdio stream (the GDB server's progress lines).
class FileBuf : public std::streambuf {
 public:
  explicit FileBuf(std::FILE* f) : f_(f) {}

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) std::fputc(c, f_);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), f_));
  }
  int sync() override { return std::fflush(f_); }

 private:
  std::FILE* f_;
};

// Wall-clock account of a run: seconds since it began and seconds spent simulating.
struct Pace {
  double wall = 0, busy = 0;
  bool paced = false;
};

// Pacing to real time times `factor` (0: unpaced), counted from a wall time and a simulated
// time; a page that changes the speed or resumes the run starts it afresh.
struct Pacing {
  unsigned factor = 0;
  double wall = 0;
  Time sim = 0;
  // Wall seconds the run is ahead of its pace at `wall_now`.
  double ahead(Time now, double wall_now) const {
    return to_seconds(now - sim) / factor - (wall_now - wall);
  }
};

LiveSnapshot snapshot(Machine& m, const LiveBoard& board, Time start, const Pace& p,
                      const std::string& state) {
  LiveSnapshot s;
  s.sim_time = m.now();
  s.speed = p.wall > 0 ? to_seconds(m.now() - start) / p.wall : 0;
  s.paced = p.paced;
  s.possible = p.busy > 0 ? to_seconds(m.now() - start) / p.busy : 0;
  board.fill(s);
  s.state = state;
  if (const Time period = m.chip().cpu().cycle_period())
    s.core_hz = (kTicksPerSecond + period / 2) / period;
  return s;
}

// What a --peek reads: `words` words, or for a symbol of known size its `bytes` bytes.
struct ResolvedPeek {
  std::string text;
  std::uint32_t address;
  unsigned words;
  unsigned bytes = 0;
};

// "48 MHz", "8 MHz", "4.5 MHz".
std::string format_hz(std::uint64_t hz) {
  char buf[32];
  if (hz % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " MHz", hz / 1'000'000);
  } else {
    std::snprintf(buf, sizeof buf, "%.6g MHz", static_cast<double>(hz) / 1e6);
  }
  return buf;
}

// `ran`: the simulated time of this run (the counts are from reset, a loaded state's included).
void print_summary(std::FILE* out, const Stats& st, Time ran, double wall) {
  const double speed = wall > 0 ? to_seconds(ran) / wall : 0;
  std::fprintf(out,
               "simulated time  %s\n"
               "cycles          %" PRIu64
               " (zero wait states)\n"
               "instructions    %" PRIu64
               "\n"
               "core clock      %s\n"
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
               format_seconds(st.sim_time).c_str(), st.cycles, st.instructions,
               format_hz(st.core_hz).c_str(), st.skipped_cycles, wall, speed, st.gate_steps,
               st.bytes_out, st.bytes_in, st.stop.empty() ? "unknown" : st.stop.c_str());
  if (st.contentions) std::fprintf(out, "contentions     %" PRIu64 "\n", st.contentions);
  if (st.watchdog_resets) std::fprintf(out, "watchdog resets %" PRIu64 "\n", st.watchdog_resets);
  for (const auto& [block, n] : st.not_modelled)
    std::fprintf(out, "not modelled    %s: %" PRIu64 " access%s\n", block.c_str(), n,
                 n == 1 ? "" : "es");
  if (!st.why.empty()) std::fprintf(out, "why             %s\n", st.why.c_str());
  if (!st.hint.empty()) std::fprintf(out, "hint            %s\n", st.hint.c_str());
}

// A symbol at its own size: one value of 1, 2 or 4 bytes (little-endian), else its bytes.
void print_sized(std::FILE* out, Machine& m, const ResolvedPeek& p) {
  const bool scalar = (p.bytes == 1 || p.bytes == 2 || p.bytes == 4) && p.address % p.bytes == 0;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < p.bytes; ++i) {
    const std::uint32_t a = p.address + i;
    const auto b = m.peek8(a);
    if (scalar) {
      if (!b) {
        std::fprintf(out, "\n  0x%08" PRIX32 ": ----------\n", p.address);  // nothing mapped
        return;
      }
      v |= std::uint32_t{*b} << (8 * i);
      continue;
    }
    if (i % 16 == 0) std::fprintf(out, "\n  0x%08" PRIX32 ":", a);
    if (b) {
      std::fprintf(out, " %02X", *b);
    } else {
      std::fprintf(out, " --");
    }
  }
  if (scalar)
    std::fprintf(out, "\n  0x%08" PRIX32 ": 0x%0*" PRIX32, p.address, static_cast<int>(2 * p.bytes),
                 v);
  std::fputc('\n', out);
}

void print_peeks(std::FILE* out, Machine& m, const std::vector<ResolvedPeek>& peeks) {
  for (const ResolvedPeek& p : peeks) {
    std::fprintf(out, "peek %s", p.text.c_str());
    if (p.bytes > 0) {
      std::fprintf(out, " (%u byte%s)", p.bytes, p.bytes == 1 ? "" : "s");
      print_sized(out, m, p);
      continue;
    }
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

// One progress line on standard error: on a terminal rewritten in place, else a line each.
class Progress {
 public:
  explicit Progress(std::FILE* err) : err_(err), tty_(::isatty(::fileno(err)) != 0) {}
  void show(Time simulated, double wall) {
    std::fprintf(err_, "%sboardsim: %.1f s simulated, %.2fx real time%s", tty_ ? "\r" : "",
                 to_seconds(simulated), wall > 0 ? to_seconds(simulated) / wall : 0,
                 tty_ ? "\x1b[K" : "\n");
    std::fflush(err_);
    shown_ = true;
  }
  // Ends the line left open on a terminal.
  void end() {
    if (tty_ && shown_) std::fputc('\n', err_);
    shown_ = false;
  }

 private:
  std::FILE* err_;
  bool tty_;
  bool shown_ = false;
};

// The option that names a session's input, for its errors.
const char* option_of(SessionError::Input input) {
  using I = SessionError::Input;
  switch (input) {
    case I::Images:
      return "";
    case I::Board:
      return "--board: ";
    case I::UartRx:
      return "--uart-rx: ";
    case I::Pin:
      return "--pin: ";
    case I::Seed:
      return "--seed: ";
    case I::Fault:
      return "--fault: ";
    case I::LoadState:
      return "--load-state: ";
    case I::SaveState:
      return "--save-state: ";
    case I::Vcd:
      return "--vcd: ";
    case I::Events:
      return "--events: ";
    case I::UartOut:
      return "--uart-out: ";
    case I::Profile:
      return "--profile: ";
    case I::ProfileJson:
      return "--profile-json: ";
    case I::Timeline:
      return "--timeline: ";
    case I::Coverage:
      return "--coverage: ";
  }
  return "";
}

int session_failed(const SessionError& e, std::FILE* err) {
  std::fprintf(err, "boardsim: %s%s\n", option_of(e.input()), e.what());
  return e.kind() == SessionError::Kind::File ? kExitBadFile : kExitUsage;
}

void print_warnings(const Session& session, const Options& o, std::FILE* err) {
  for (const InputWarning& w : session.warnings()) {
    const bool rx = w.input == InputWarning::Input::UartRx;
    const std::string what = rx ? "the --uart-rx burst at " + format_seconds(w.at)
                                : "the --pin " + w.label + " hold at " + format_seconds(w.at);
    const std::string when =
        w.when == InputWarning::When::AfterEnd
            ? "after the end of the run (--time " + format_seconds(o.time.value_or(0)) + ")"
            : "before the loaded state's time (" + format_seconds(session.start()) +
                  ", --load-state " + o.load_state + ")";
    std::fprintf(err, "boardsim: warning: %s comes %s: %s\n", what.c_str(), when.c_str(),
                 rx ? "it is not sent" : "it has no effect");
  }
}

}  // namespace

int run_board(const Options& o, std::FILE* out, std::FILE* err) {
  for (const auto& [option, path] :
       {std::pair{"--vcd", &o.vcd}, std::pair{"--events", &o.events},
        std::pair{"--profile", &o.profile}, std::pair{"--profile-json", &o.profile_json},
        std::pair{"--timeline", &o.timeline}, std::pair{"--coverage", &o.coverage}})
    if (!path->empty() && is_stream(*path, out)) {
      std::fprintf(err,
                   "boardsim: %s: %s is standard output, where the summary goes; name a file\n",
                   option, path->c_str());
      return 2;
    }
  // The program's own output would run through the live view (a debugger's session keeps it);
  // with --web the view is in the browser.
  const bool live =
      o.live.value_or(::isatty(::fileno(out)) != 0 && !o.semihosting && o.web.empty());
  LiveBoard view(o.board);

  SessionConfig cfg;
  cfg.images = o.images;
  cfg.board = o.board;
  cfg.uart_rx = o.uart_rx;
  cfg.pins = o.pins;
  cfg.faults = o.faults;
  cfg.seed = o.seed;
  cfg.strict = o.strict;
  cfg.idle_skip = !o.no_skip;
  cfg.jit = !o.no_jit;
  cfg.duration = o.time;
  cfg.vcd = o.vcd;
  cfg.vcd_timescale_ns = o.vcd_timescale_ns;
  cfg.events = o.events;
  cfg.profile = o.profile;
  cfg.profile_json = o.profile_json;
  cfg.timeline = o.timeline;
  cfg.coverage = o.coverage;
  cfg.uart_out = o.uart_out;
  cfg.standard_output = out;
  cfg.load_state = o.load_state;
  cfg.save_state = o.save_state;
  cfg.semihosting = o.semihosting;
  cfg.program_output = [out, live, &view](std::string_view text) {
    if (live) {  // the program's text: the live view's log line, or standard output
      view.program_output(text);
      return;
    }
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
  cfg.debugger = o.gdb;
  // With the serial bytes or the program's own output on standard output, the summary goes
  // beside them to standard error.
  std::FILE* const summary = o.uart_out == "-" || o.semihosting ? err : out;

  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(std::move(cfg));
  } catch (const SessionError& e) {
    return session_failed(e, err);
  }
  Session& s = *session;
  Machine& m = s.machine();

  std::vector<ResolvedPeek> peeks;
  for (const Peek& p : o.peeks) {
    if (p.address) {
      peeks.push_back({p.text, *p.address, p.words});
    } else if (const auto reg = find_register(m.chip(), p.symbol)) {
      peeks.push_back({p.text, reg->address, p.words});
    } else if (const auto sym = s.symbol(p.symbol)) {
      if (p.words_given || sym->size == 0) {
        peeks.push_back({p.text, sym->value & ~3u, p.words});
      } else {
        peeks.push_back(
            {p.text, sym->value, 0, std::min<std::uint32_t>(sym->size, 4 * kMaxPeekWords)});
      }
    } else if (looks_like_register(p.symbol)) {
      std::fprintf(err, "boardsim: --peek: %s\n", register_problem(m.chip(), p.symbol).c_str());
      return kExitUsage;
    } else {
      std::fprintf(err, "boardsim: --peek: no symbol \"%s\" in the firmware image\n",
                   p.symbol.c_str());
      return kExitUsage;
    }
  }
  print_warnings(s, o, err);

  // Real time unless --fast: a run that would otherwise go on unpaced for ever (no --time)
  // would fill the disk with its traces.
  const bool paced = (live || o.uart_pty || !o.web.empty() || !o.time) && !o.fast;
  int status = kExitDone;
  const Time start = s.start();
  const auto wall_start = Clock::now();
  const auto wall_since = [&] {
    return std::chrono::duration<double>(Clock::now() - wall_start).count();
  };

  std::unique_ptr<UartPty> pty;
  std::unique_ptr<web::Watch> watch;
  // Held until the summary is out: a second signal during the ending must not kill the
  // process before it has written everything.
  StopSignals guard;
  try {
    if (!o.web.empty()) {
      const gdb::ListenAddress where = gdb::parse_listen_address(o.web, "web");
      try {
        watch =
            std::make_unique<web::Watch>(s, where, paced ? web::Speed::X1 : web::Speed::Fast, err);
      } catch (const std::runtime_error& e) {
        std::fprintf(err, "boardsim: --web: %s\n", e.what());
        return kExitBadFile;
      }
      std::fprintf(err, "boardsim: web view on %s\n", watch->url().c_str());
      if (!where.host.starts_with("127."))
        std::fprintf(err,
                     "boardsim: web: warning: %s is not a loopback address; anyone who reaches it "
                     "controls the simulator\n",
                     where.host.c_str());
      std::fflush(err);
    }
    s.open_traces();
    if (o.uart_pty) {
      pty = std::make_unique<UartPty>();
      std::fprintf(err, "boardsim: serial line on %s (%u Bd, 8N1)\n", pty->path().c_str(),
                   m.board().serial.baud);
      std::fflush(err);
      s.on_event([&pty](const BoardEvent& e) {  // once: not again as a debugger goes back
        if (const auto* u = std::get_if<UartOutEvent>(&e)) pty->write(u->byte);
      });
      pty->set_give_up([] { return StopSignals::asked(); });
      // A short run could end before a terminal program is there to see it: it waits for
      // one, as --gdb waits for a debugger.
      if (!o.uart_pty_nowait && !pty->connected()) {
        std::fprintf(err,
                     "boardsim: waiting for a program to open %s (--uart-pty-nowait: run "
                     "without)\n",
                     pty->path().c_str());
        std::fflush(err);
        while (!pty->connected() && !StopSignals::asked())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::unique_ptr<LiveScreen> screen;
    std::unique_ptr<LiveKeys> keys;
    bool typing = false;
    std::vector<bool> held(o.board.switches.size());
    if (live) {
      screen = std::make_unique<LiveScreen>(out);
      keys = std::make_unique<LiveKeys>();
      s.on_event([&view](const BoardEvent& e) { view.apply(e); });
    } else if (!o.time) {
      std::fputs("boardsim: running until interrupted (Ctrl-C)\n", err);
      std::fflush(err);
    }
    // A frame cut to the terminal's width, with the keys' line.
    const auto framed = [&](LiveSnapshot f) {
      f.width = terminal_width(::fileno(out));
      f.keys = keys && keys->active();
      f.typing = typing;
      return f;
    };
    // Keys pressed in the live view: a switch held or let go, or a byte for the serial line.
    const auto take_keys = [&] {
      if (!keys) return;
      for (const std::uint8_t k : keys->keys()) {
        const LiveKey a = interpret_key(k, typing, held.size());
        switch (a.kind) {
          case LiveKey::Kind::ToggleSwitch:
            held[a.index] = !held[a.index];
            s.add_input(PinHold{o.board.switches[a.index].label, held[a.index], m.now(), {}});
            break;
          case LiveKey::Kind::Typed:
            m.uart_send(m.now(), a.byte);
            break;
          case LiveKey::Kind::TypingOn:
          case LiveKey::Kind::TypingOff:
            typing = a.kind == LiveKey::Kind::TypingOn;
            break;
          case LiveKey::Kind::None:
            break;
        }
      }
    };
    Progress progress(err);
    // The run goes in slices of simulated time, to look at the clock (live view, pacing, the
    // serial terminal, the pages) and at the stop signals in between. Paced, a slice is 20 ms
    // times the pace (10 ms for pages, which get a frame every 33 ms); otherwise a slice
    // doubles while it takes little wall time, so that a fast run is not cut up for nothing
    // and Ctrl-C (or a page) is still seen within about 50 ms (20 ms).
    const Time base_slice = (watch ? 10 : 20) * kTicksPerMs;
    constexpr Time kMaxSlice = 100 * kTicksPerSecond;
    const double quick_slice = watch ? 0.010 : 0.025;  // wall seconds
    constexpr double kFrame = 0.035;                   // wall seconds between redraws
    constexpr double kProgress = 1;                    // wall seconds between progress lines
    constexpr auto kPausedPoll = std::chrono::milliseconds(10);
    Time slice = base_slice;
    double next_frame = 0, next_progress = kProgress;
    Pace pace{0, 0, paced};
    Pacing pacing{paced ? 1u : 0u, 0, start};
    // A halt under the debugger starts the pace over, so that the run does not race to catch
    // up with the wall time spent halted.
    bool halted = false;
    bool debugging = false;  // a debugger is attached: its lines, not progress lines
    const auto pace_and_draw = [&](bool running, double busy_since) {
      pace.wall = wall_since();
      if (!running) {
        halted = true;
      } else if (halted) {
        halted = false;
        pacing = {pacing.factor, pace.wall, m.now()};
      }
      if (running) pace.busy += pace.wall - busy_since;
      if (running && pacing.factor && !StopSignals::asked()) {
        const double ahead = pacing.ahead(m.now(), pace.wall);
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        pace.wall = wall_since();
      }
      const char* state = running ? "running" : "halted (gdb)";
      if (watch) watch->frame(pace.wall, state);
      if (screen && pace.wall >= next_frame && !StopSignals::asked()) {
        screen->draw(framed(snapshot(m, view, start, pace, state)));
        next_frame = pace.wall + kFrame;
      }
      if (!screen && !debugging && pace.wall >= next_progress && !StopSignals::asked()) {
        progress.show(m.now() - start, pace.wall);
        next_progress = pace.wall + kProgress;
      }
    };

    // What the terminal typed, as much as the line sends by `ahead` past now: the rest stays
    // in the terminal's buffer, where a writer that outruns the line blocks.
    Time line_free = 0;
    const Time byte_time = kTicksPerSecond * 10 / std::max(1u, m.board().serial.baud);
    const auto typed = [&](Time ahead) {
      std::vector<std::uint8_t> bytes;
      if (!pty) return bytes;
      const Time from = std::max(line_free, m.now()), until = sat_add(m.now(), ahead);
      const std::size_t room = from > until ? 1 : (until - from) / byte_time + 1;
      bytes = pty->read(room);
      line_free = from + bytes.size() * byte_time;
      return bytes;
    };

    bool killed = false;
    FileBuf buf(err);
    std::ostream log(&buf);
    std::unique_ptr<gdb::BoardTarget> target;
    std::unique_ptr<gdb::Server> server;
    const auto debugged = [&](gdb::End end) {
      debugging = false;
      killed = end == gdb::End::Killed && !StopSignals::asked();
    };
    if (!o.gdb.empty()) {
      // Halted at the first instruction until a debugger attaches; time stands still meanwhile.
      // After a detach it listens on: the next debugger halts the run where it is.
      target = std::make_unique<gdb::BoardTarget>(s);
      // Bytes typed at the serial terminal reach the board between slices under the debugger.
      target->set_serial_input([&typed] { return typed(0); });
      server = std::make_unique<gdb::Server>(*target, gdb::parse_listen_address(o.gdb), log);
      server->set_stop_check([] { return StopSignals::asked(); });
      double busy_since = wall_since();
      server->set_on_slice([&](bool running) {
        pace_and_draw(running, busy_since);
        busy_since = wall_since();
      });
      debugging = true;
      halted = true;
      debugged(server->run());
    }

    while (!killed && !StopSignals::asked() && !s.done()) {
      if (watch) {
        if (watch->take_commands()) {
          pacing = {web::speed_factor(watch->speed()), wall_since(), m.now()};
          pace.paced = pacing.factor != 0;
          slice = base_slice;
        }
        if (watch->paused()) {
          watch->frame(wall_since(), "running");
          std::this_thread::sleep_for(kPausedPoll);
          continue;
        }
      }
      const double before = wall_since();
      if (server) {
        debugging = true;
        if (const auto end = server->poll_debugger()) {
          debugged(*end);
          continue;
        }
        debugging = false;
      }
      take_keys();
      // What the terminal typed goes out now, queued at the line rate; under a debugger it is
      // kept in the debugger's history.
      const Time step = pacing.factor ? slice * pacing.factor : slice;
      {
        const std::vector<std::uint8_t> in = typed(step);
        if (target && !in.empty()) {
          std::vector<RxByte> bytes;
          for (const std::uint8_t b : in) bytes.push_back({b, RxMark::None});
          target->uart_rx(bytes);
        } else {
          for (const std::uint8_t b : in) m.uart_send(m.now(), b);
        }
      }
      s.run_until(sat_add(m.now(), step));
      if (!screen && !pacing.factor) {
        const double now = wall_since();
        const double took = now - before;
        if (took < quick_slice && slice < kMaxSlice)
          slice *= 2;
        else if (took > 2 * quick_slice && slice > base_slice)
          slice /= 2;
        if (watch) watch->frame(now, "running");
        if (now < next_progress) continue;
      }
      pace_and_draw(true, before);
    }
    progress.end();
    const double wall = wall_since();
    pace.wall = wall;
    const bool interrupted = StopSignals::asked();
    const std::string state = interrupted   ? "interrupted"
                              : m.stopped() ? "stopped: " + m.stats().stop
                                            : "done";
    if (screen) {
      if (!StopSignals::asked_now()) screen->draw(framed(snapshot(m, view, start, pace, state)));
      screen->restore();
    }
    if (watch) watch->frame(wall, state, true);  // the pages see how the run ended
    s.finish();
    if (StopSignals::asked_now()) {  // asked twice: the files are complete, the rest is skipped
      std::fflush(out);
      return kStoppedAtOnce;
    }
    Stats st = m.stats();
    if (interrupted) st.stop = "interrupt";
    if (killed) st.stop = "debugger (kill)";
    print_summary(summary, st, m.now() - start, wall);
    if (const Semihost* sh = s.semihost(); sh && sh->unsupported_calls())
      std::fprintf(summary,
                   "semihosting     %" PRIu64
                   " unsupported call%s (answered -1), the first operation 0x%02" PRIX32
                   " at 0x%08" PRIX32 "\n",
                   sh->unsupported_calls(), sh->unsupported_calls() == 1 ? "" : "s",
                   sh->first_unsupported_op(), sh->first_unsupported_pc());
    if (pty) {
      const std::size_t unsent = pty->discard_unsent();
      if (pty->dropped() || unsent)
        std::fprintf(summary,
                     "pty dropped     %" PRIu64
                     " byte%s from the board (no program had the terminal open), %zu typed "
                     "byte%s never sent\n",
                     pty->dropped(), pty->dropped() == 1 ? "" : "s", unsent,
                     unsent == 1 ? "" : "s");
    }
    if (!o.profile.empty())
      if (const auto report = s.profile_report())
        std::fprintf(summary, "profile\n%s", report->summary().c_str());
    print_peeks(summary, m, peeks);
    std::fflush(summary);
    watch.reset();  // the pages lose their stream
    if (s.semihost() && s.semihost()->exit_status())
      status = *s.semihost()->exit_status();
    else if (m.stopped())
      status = kExitStopped;
  } catch (const SessionError& e) {
    status = session_failed(e, err);
    if (status == kExitUsage) status = kExitBadFile;  // files failing mid-run
  } catch (const std::exception& e) {
    std::fprintf(err, "boardsim: %s\n", e.what());
    status = kExitBadFile;
  }
  // A summary that could not be written (a full disk, a closed pipe) is a failed run.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(err, "boardsim: cannot write the summary to standard output: %s\n",
                 std::strerror(errno));
    if (status == kExitDone) status = kExitBadFile;
  }
  std::fflush(err);
  return status;
}

}  // namespace sim
