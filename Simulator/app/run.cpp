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
#include "board/machine.h"
#include "chip/chip.h"
#include "chip/semihost.h"
#include "trace/events.h"
#include "trace/out_file.h"
#include "trace/vcd.h"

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

void print_summary(std::FILE* out, const sim::Stats& st, double wall) {
  const double speed = wall > 0 ? seconds(st.sim_time) / wall : 0;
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
void print_sized(std::FILE* out, sim::Machine& m, const ResolvedPeek& p) {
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

void print_peeks(std::FILE* out, sim::Machine& m, const std::vector<ResolvedPeek>& peeks) {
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

// The bytes of a --uart-rx AT:@FILE, at most kMaxUartRxFile of them; throws
// std::runtime_error naming the option, the file and the reason.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  const auto fail = [&](const std::string& why) -> std::vector<std::uint8_t> {
    throw std::runtime_error("--uart-rx: " + path + ": " + why);
  };
  const std::string too_big =
      "more than " + std::to_string(kMaxUartRxFile >> 20) + " MiB, the most --uart-rx sends";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("cannot open: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(std::string("cannot read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail("is a directory");
  // A regular file's size is known before reading; anything else (a device, a pipe) is read
  // one byte past the bound at most.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxUartRxFile)
    fail(std::to_string(st.st_size) + " bytes, " + too_big);
  std::vector<std::uint8_t> bytes;
  std::size_t have = 0;
  for (;;) {
    if (bytes.size() - have < 65536)
      bytes.resize(std::min(std::max<std::size_t>(2 * bytes.size(), 65536), kMaxUartRxFile + 1));
    if (have == bytes.size()) fail(too_big);
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("cannot read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// Where --uart-out writes: a file, or standard output for "-".
class UartOut {
 public:
  UartOut(const std::string& path, std::FILE* stdout_file)
      : f_(path == "-" ? stdout_file : std::fopen(path.c_str(), "wb")),
        path_(path),
        owned_(path != "-") {
    if (!f_) throw std::runtime_error("--uart-out: " + path + ": " + std::strerror(errno));
  }
  ~UartOut() {
    if (owned_ && f_) std::fclose(f_);
  }
  UartOut(const UartOut&) = delete;
  UartOut& operator=(const UartOut&) = delete;

  void put(std::uint8_t b) { std::fputc(b, f_); }
  // Standard output goes out as the run goes (a pipe's reader sees bytes as they come).
  void flush() {
    if (!owned_) std::fflush(f_);
  }
  void close() {
    const bool failed = std::fflush(f_) != 0 || std::ferror(f_) != 0;
    if (owned_ && std::fclose(f_) != 0 && !failed) {
      f_ = nullptr;
      throw std::runtime_error("--uart-out: " + path_ + ": " + std::strerror(errno));
    }
    if (owned_) f_ = nullptr;
    if (failed) throw std::runtime_error("--uart-out: " + path_ + ": write error");
  }

 private:
  std::FILE* f_;
  std::string path_;
  bool owned_;
};

// One progress line on standard error: on a terminal rewritten in place, else a line each.
class Progress {
 public:
  explicit Progress(std::FILE* err) : err_(err), tty_(::isatty(::fileno(err)) != 0) {}
  void show(sim::Time simulated, double wall) {
    std::fprintf(err_, "%sboardsim: %.1f s simulated, %.2fx real time%s", tty_ ? "\r" : "",
                 seconds(simulated), wall > 0 ? seconds(simulated) / wall : 0,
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
  cfg.strict = o.strict;
  cfg.idle_skip = !o.no_skip;
  for (const Fault& f : o.faults) {
    if (f.kind == Fault::Kind::PllNoLock) {
      cfg.pll_never_locks = true;
    } else {
      cfg.pll_running = true;
      if (f.pll_mul) cfg.pll_running_mul = *f.pll_mul;
    }
  }
  // With the serial bytes on standard output, the summary goes beside them to standard error.
  std::FILE* const summary = o.uart_out == "-" ? err : out;

  std::vector<std::vector<std::uint8_t>> rx_files;
  try {
    for (const UartRx& rx : o.uart_rx)
      if (!rx.file.empty()) rx_files.push_back(read_bytes(rx.file));
  } catch (const std::exception& e) {
    std::fprintf(err, "boardsim: %s\n", e.what());
    return kExitBadFile;
  }

  // The traces outlive the Machine, whose sinks and hooks point at them.
  std::unique_ptr<sim::trace::VcdWriter> vcd;
  std::unique_ptr<sim::trace::EventLog> events;
  std::unique_ptr<UartOut> uart_out;
  std::unique_ptr<UartPty> pty;
  LiveBoard view;
  std::unique_ptr<sim::Machine> machine;
  try {
    machine = std::make_unique<sim::Machine>(cfg);
  } catch (const std::exception& e) {
    std::fprintf(err, "boardsim: %s\n", e.what());
    return kExitBadFile;
  }
  sim::Machine& m = *machine;

  std::vector<ResolvedPeek> peeks;
  for (const Peek& p : o.peeks) {
    if (p.address) {
      peeks.push_back({p.text, *p.address, p.words});
    } else if (const auto s = m.symbol_info(p.symbol)) {
      const std::uint32_t a = s->function ? s->value & ~1u : s->value;  // code: no Thumb bit
      if (p.words_given || s->size == 0) {
        peeks.push_back({p.text, a & ~3u, p.words});
      } else {
        peeks.push_back({p.text, a, 0, std::min<std::uint32_t>(s->size, 4 * kMaxPeekWords)});
      }
    } else {
      std::fprintf(err, "boardsim: --peek: no symbol \"%s\" in the firmware image\n",
                   p.symbol.c_str());
      return kExitUsage;
    }
  }

  try {
    std::size_t file = 0;
    for (const UartRx& rx : o.uart_rx) {
      if (!rx.file.empty()) {
        for (const std::uint8_t b : rx_files[file++]) m.uart_send(rx.at, b);
        continue;
      }
      for (const RxByte& b : rx.bytes) m.uart_send(rx.at, b.value, b.mark);
    }
    for (const PinHold& p : o.pins) {
      if (p.low || !p.to) {
        m.hold_pin(p.label, p.low, p.from, p.to);
      } else {  // released for a while, then back to ground
        m.hold_pin(p.label, false, p.from, std::nullopt);
        m.hold_pin(p.label, true, *p.to, std::nullopt);
      }
    }
    // An input timed after the run's end never takes effect: say so, and run on.
    if (o.time) {
      const std::string end = format_seconds(*o.time);
      for (const UartRx& rx : o.uart_rx)
        if (rx.at > *o.time)
          std::fprintf(err,
                       "boardsim: warning: the --uart-rx burst at %s comes after the end of the "
                       "run (--time %s): it is not sent\n",
                       format_seconds(rx.at).c_str(), end.c_str());
      for (const PinHold& p : o.pins)
        if (p.from > *o.time)
          std::fprintf(err,
                       "boardsim: warning: the --pin %s hold at %s comes after the end of the run "
                       "(--time %s): it has no effect\n",
                       p.label.c_str(), format_seconds(p.from).c_str(), end.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(err, "boardsim: %s\n", e.what());
    return kExitUsage;
  }

  // A debugger's or the program's own output would run through the live view.
  const bool live =
      o.live.value_or(::isatty(::fileno(out)) != 0 && o.gdb.empty() && !o.semihosting);
  const bool paced = (live || o.uart_pty) && !o.fast;
  int status = kExitDone;
  const sim::Time start = m.now();
  const auto wall_start = Clock::now();
  const auto wall_since = [&] {
    return std::chrono::duration<double>(Clock::now() - wall_start).count();
  };

  // Held until the summary is out: a second signal during the ending must not kill the
  // process before it has written everything.
  StopSignals guard;
  try {
    if (!o.vcd.empty())
      vcd = std::make_unique<sim::trace::VcdWriter>(o.vcd, m.signals(), m.now(), "board",
                                                    o.vcd_timescale_ns);
    if (!o.events.empty()) {
      events = std::make_unique<sim::trace::EventLog>(o.events);
      m.on_event([log = events.get()](const sim::BoardEvent& e) { log->write(e); });
    }
    if (!o.uart_out.empty()) uart_out = std::make_unique<UartOut>(o.uart_out, out);
    if (o.uart_pty) {
      pty = std::make_unique<UartPty>();
      std::fprintf(err, "boardsim: serial line on %s (%u Bd, 8N1)\n", pty->path().c_str(),
                   m.board().serial.baud);
      std::fflush(err);
    }
    if (uart_out || pty)
      m.on_event([&uart_out, &pty](const sim::BoardEvent& e) {
        const auto* u = std::get_if<sim::UartOutEvent>(&e);
        if (!u) return;
        if (uart_out) uart_out->put(u->byte);
        if (pty) pty->write(u->byte);
      });

    std::unique_ptr<sim::Semihost> semihost;
    if (o.semihosting)  // the program's text: on standard output, or the live view's log line
      semihost =
          std::make_unique<sim::Semihost>(m.chip(), [out, live, &view](std::string_view text) {
            if (live) {
              view.program_output(text);
              return;
            }
            std::fwrite(text.data(), 1, text.size(), out);
            std::fflush(out);
          });
    const sim::Time end = o.time ? sim::sat_add(start, *o.time) : sim::kNever;
    bool killed = false;
    if (!o.gdb.empty()) {
      // Halted at the reset vector until a debugger attaches; time stands still meanwhile.
      FileBuf buf(err);
      std::ostream log(&buf);
      gdb::BoardTarget target(m, end, semihost.get());
      gdb::Server server(target, gdb::parse_listen_address(o.gdb), log);
      server.set_stop_check([] { return StopSignals::asked(); });
      killed = server.run() == gdb::End::Killed && !StopSignals::asked();
    }

    std::unique_ptr<LiveScreen> screen;
    if (live) {
      screen = std::make_unique<LiveScreen>(out);
      m.on_event([&view](const sim::BoardEvent& e) { view.apply(e); });
    } else if (!o.time && !killed) {
      std::fputs("boardsim: running until interrupted (Ctrl-C)\n", err);
      std::fflush(err);
    }
    Progress progress(err);
    // The run goes in slices of simulated time, to look at the clock (live view, pacing, the
    // serial terminal) and at the stop signals in between. Live or paced, a slice is 20 ms;
    // otherwise a slice doubles while it takes little wall time, so that a fast run is not cut
    // up for nothing and Ctrl-C is still seen within about 50 ms.
    constexpr sim::Time kSlice = 20 * sim::kTicksPerMs;
    constexpr sim::Time kMaxSlice = 100 * sim::kTicksPerSecond;
    constexpr double kQuickSlice = 0.025;  // wall seconds
    constexpr double kFrame = 0.035;       // wall seconds between redraws
    constexpr double kProgress = 1;        // wall seconds between progress lines
    sim::Time slice = kSlice;
    double next_frame = 0, next_progress = kProgress;
    Pace pace{0, 0, paced};
    while (!killed && !StopSignals::asked() && !m.stopped() && m.now() < end) {
      const double before = wall_since();
      if (pty)  // what the terminal typed goes out now, queued at the line rate
        for (const std::uint8_t b : pty->read()) m.uart_send(m.now(), b);
      m.run_until(std::min(end, sim::sat_add(m.now(), slice)));
      if (uart_out) uart_out->flush();
      if (!screen && !paced) {
        const double took = wall_since() - before;
        if (took < kQuickSlice && slice < kMaxSlice)
          slice *= 2;
        else if (took > 2 * kQuickSlice && slice > kSlice)
          slice /= 2;
        if (wall_since() < next_progress) continue;
      }
      pace.wall = wall_since();
      pace.busy += pace.wall - before;
      if (paced && !StopSignals::asked()) {
        const double ahead = seconds(m.now() - start) - pace.wall;
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        pace.wall = wall_since();
      }
      if (screen && pace.wall >= next_frame && !StopSignals::asked()) {
        screen->draw(snapshot(m, view, start, pace, "running"));
        next_frame = pace.wall + kFrame;
      }
      if (!screen && pace.wall >= next_progress && !StopSignals::asked()) {
        progress.show(m.now() - start, pace.wall);
        next_progress = pace.wall + kProgress;
      }
    }
    progress.end();
    const double wall = wall_since();
    pace.wall = wall;
    const bool interrupted = StopSignals::asked();
    const std::string state = interrupted   ? "interrupted"
                              : m.stopped() ? "stopped: " + m.stats().stop
                                            : "done";
    if (screen) {
      if (!StopSignals::asked_now()) screen->draw(snapshot(m, view, start, pace, state));
      screen->restore();
    }
    if (vcd) vcd->finish(m.now());
    if (events) events->close();
    if (uart_out) uart_out->close();
    if (StopSignals::asked_now()) {  // asked twice: the files are complete, the rest is skipped
      std::fflush(out);
      return kStoppedAtOnce;
    }
    sim::Stats st = m.stats();
    if (interrupted) st.stop = "interrupt";
    if (killed) st.stop = "debugger (kill)";
    print_summary(summary, st, wall);
    print_peeks(summary, m, peeks);
    if (semihost && semihost->exit_status())
      status = *semihost->exit_status();
    else if (m.stopped())
      status = kExitStopped;
  } catch (const sim::trace::WriteError& e) {
    // The trace writers know their file, not the option that named it.
    const char* option = e.path() == o.vcd ? "--vcd: " : e.path() == o.events ? "--events: " : "";
    std::fprintf(err, "boardsim: %s%s\n", option, e.what());
    status = kExitBadFile;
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
