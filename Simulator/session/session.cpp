// The session: one place that turns a SessionConfig into a machine that runs, traced, from
// reset or from a saved state, and saves it at the end.
#include "session/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "chip/chip.h"
#include "chip/semihost.h"
#include "cpu/profiler.h"
#include "session/times.h"
#include "soc/state.h"
#include "trace/events.h"
#include "trace/out_file.h"
#include "trace/profile_report.h"
#include "trace/vcd.h"

namespace sim {
namespace {

using Kind = SessionError::Kind;
using Input = SessionError::Input;

// Largest state file read: far above any state (flash, SRAM and the queues), far below what a
// wrong file named by mistake could make us allocate.
constexpr std::size_t kMaxStateFile = 256u << 20;

// A whole file of at most `max` bytes. Throws SessionError (File, or Invalid when it is
// too big) naming the file; `too_big` says what the bound is for.
std::vector<std::uint8_t> read_file(const std::string& path, std::size_t max, Input input,
                                    const std::string& too_big) {
  const auto fail = [&](Kind k, const std::string& why) -> std::vector<std::uint8_t> {
    throw SessionError(k, input, path + ": " + why);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(Kind::File, std::string("cannot open: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(Kind::File, std::string("cannot read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(Kind::File, "is a directory");
  // A regular file's size is known before reading; anything else (a device, a pipe) is read
  // one byte past the bound at most.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max)
    fail(Kind::File, std::to_string(st.st_size) + " bytes, " + too_big);
  std::vector<std::uint8_t> bytes;
  std::size_t have = 0;
  for (;;) {
    if (bytes.size() - have < 65536)
      bytes.resize(std::min(std::max<std::size_t>(2 * bytes.size(), 65536), max + 1));
    if (have == bytes.size()) fail(Kind::File, too_big);
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(Kind::File, std::string("cannot read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// Where the uart-out trace writes: a file, or standard output for "-".
class UartOut {
 public:
  UartOut(const std::string& path, std::FILE* stdout_file)
      : f_(path == "-" ? stdout_file : std::fopen(path.c_str(), "wb")),
        path_(path),
        owned_(path != "-") {
    if (!f_) throw SessionError(Kind::File, Input::UartOut, path + ": " + std::strerror(errno));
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
    if (!f_) return;
    const bool failed = std::fflush(f_) != 0 || std::ferror(f_) != 0;
    const bool close_failed = owned_ && std::fclose(f_) != 0;
    const int error = errno;
    f_ = nullptr;
    if (failed) throw SessionError(Kind::File, Input::UartOut, path_ + ": write error");
    if (close_failed)
      throw SessionError(Kind::File, Input::UartOut, path_ + ": " + std::strerror(error));
  }

 private:
  std::FILE* f_;
  std::string path_;
  bool owned_;
};

// Writes `bytes` to `path` whole: to a temporary file beside it, renamed over it once
// complete, so that a failed save leaves no half state under the name.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const auto fail = [&](const std::string& why) {
    throw SessionError(Kind::File, Input::SaveState, path + ": " + why);
  };
  const std::string tmp = path + ".partial";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) fail(std::string("cannot create: ") + std::strerror(errno));
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int error = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    std::remove(tmp.c_str());
    fail(std::string("cannot write: ") + std::strerror(wrote ? errno : error));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(tmp.c_str());
    fail(std::string("cannot write: ") + std::strerror(e));
  }
}

// A state file: the session's section (the time the saving run was asked to end, which a
// resumed run counts its length from) around the machine's own state.
constexpr std::string_view kStateSection = "boardsim-session";
constexpr std::uint32_t kStateVersion = 1;

std::vector<std::uint8_t> wrap_state(Time planned, const std::vector<std::uint8_t>& machine) {
  StateWriter w;
  w.begin(kStateSection, kStateVersion);
  w.u64(planned);
  w.blob(machine);
  w.end();
  return w.take();
}

// The planned time and the machine's state; StateError naming what is wrong.
std::pair<Time, std::vector<std::uint8_t>> unwrap_state(std::span<const std::uint8_t> bytes) {
  // It opens with the section's name, length-prefixed.
  StateWriter mark;
  mark.str(kStateSection);
  if (bytes.size() < mark.bytes().size() ||
      !std::equal(mark.bytes().begin(), mark.bytes().end(), bytes.begin()))
    throw StateError("not a boardsim state (it does not begin as one)");
  StateReader r(bytes);
  r.begin(kStateSection, kStateVersion);
  const Time planned = r.u64();
  std::vector<std::uint8_t> machine = r.blob(r.remaining());
  r.end();
  if (!r.at_end()) throw StateError("bytes after the end of the state");
  return {planned, std::move(machine)};
}

MachineConfig machine_config(const SessionConfig& c) {
  MachineConfig m;
  m.images = c.images;
  m.seed = c.seed;
  m.strict = c.strict;
  m.idle_skip = c.idle_skip;
  m.jit = c.jit;
  for (const Fault& f : c.faults) {
    if (f.kind == Fault::Kind::PllNoLock) {
      m.pll_never_locks = true;
    } else {
      m.pll_running = true;
      if (f.pll_mul) m.pll_running_mul = *f.pll_mul;
    }
  }
  if (c.board) {
    m.board = *c.board;
  } else if (!c.board_file.empty()) {
    try {
      m.board = read_board_file(c.board_file);
    } catch (const std::invalid_argument& e) {
      throw SessionError(Kind::Invalid, Input::Board, e.what());
    }
  }
  return m;
}

}  // namespace

std::uint32_t symbol_start(const SymbolInfo& s) {
  return s.function ? s.value & ~1u : s.value;
}

std::optional<SymbolInfo> find_symbol_info(std::span<const ElfImage> images,
                                           std::string_view name) {
  for (auto it = images.rbegin(); it != images.rend(); ++it)
    if (auto s = it->symbol_info(name)) {
      s->value = symbol_start(*s);
      return s;
    }
  return std::nullopt;
}

struct Session::Traces {
  // Under a debugger the VCD records a copy of the signals that follows the machine's while
  // unmuted, so that going over simulated time again writes nothing twice.
  std::unique_ptr<Signals> mirror;
  std::unique_ptr<trace::VcdWriter> vcd;
  std::unique_ptr<trace::EventLog> events;
  std::unique_ptr<UartOut> uart_out;
  // The profile's outputs, opened (so checked) before the run and written at its end.
  std::unique_ptr<trace::OutFile> profile, profile_json, timeline, coverage;
};

Session::Session(SessionConfig config) : config_(std::move(config)) {
  const SessionConfig& c = config_;
  const bool resume = !c.load_state.empty();
  if (resume && c.seed)
    throw SessionError(Kind::Invalid, Input::Seed,
                       "a seed fills SRAM at reset; a loaded state brings its own SRAM");
  if (resume && !c.faults.empty())
    throw SessionError(Kind::Invalid, Input::Fault,
                       "a fault sets up the clock at reset; a loaded state brings its own clock");
  // Everything read first, so that nothing is built on a bad file.
  std::vector<std::vector<std::uint8_t>> rx_files;
  for (const UartRx& rx : c.uart_rx)
    if (!rx.file.empty())
      rx_files.push_back(read_file(rx.file, kMaxUartRxFile, Input::UartRx,
                                   "more than " + std::to_string(kMaxUartRxFile >> 20) +
                                       " MiB, the most a serial input sends"));
  std::vector<std::uint8_t> state;
  if (resume)
    state = read_file(c.load_state, kMaxStateFile, Input::LoadState,
                      "far more than any state; not a state file");
  const MachineConfig mc = machine_config(c);
  try {
    machine_ = std::make_unique<Machine>(mc);
  } catch (const Error& e) {
    throw SessionError(Kind::File, Input::Images, e.what());
  }
  Time planned = 0;
  if (resume) {
    try {
      auto [at, machine] = unwrap_state(state);
      machine_->load_state(machine);
      planned = at;
    } catch (const StateError& e) {
      throw SessionError(Kind::Invalid, Input::LoadState, c.load_state + ": " + e.what());
    }
  }
  // A resumed run starts where the saving run was to end, not at the instruction past it
  // where it did: 4 s and then 6 s end where 10 s at once does, and an input at 4 s is taken.
  start_ = resume ? std::min(planned, machine_->now()) : machine_->now();
  end_ = c.duration ? sat_add(start_, *c.duration) : kNever;
  if (c.profiling || !c.profile.empty() || !c.profile_json.empty() || !c.timeline.empty() ||
      !c.coverage.empty()) {
    profiler_ = std::make_unique<Profiler>();
    machine_->chip().cpu().set_profiler(profiler_.get());
  }
  if (c.semihosting)
    semihost_ = std::make_unique<Semihost>(machine_->chip(),
                                           [this, out = c.program_output](std::string_view text) {
                                             if (out && !muted_) out(text);
                                           });

  using W = InputWarning;
  // An input after the end still takes effect when the state is saved: the state carries it
  // to the run that resumes from it. Otherwise it never would, and is dropped with a warning.
  const bool carried = !c.save_state.empty();
  const auto dropped = [&](Time at) { return at < start_ || (at > end_ && !carried); };
  std::size_t file = 0;
  for (const UartRx& rx : c.uart_rx) {
    const std::vector<std::uint8_t>* bytes = rx.file.empty() ? nullptr : &rx_files[file++];
    if (dropped(rx.at)) {
      warnings_.push_back(
          {W::Input::UartRx, rx.at < start_ ? W::When::BeforeStart : W::When::AfterEnd, rx.at, {}});
      continue;
    }
    if (bytes) {
      for (const std::uint8_t b : *bytes) machine_->uart_send(rx.at, b);
    } else {
      add_input(rx);
    }
  }
  for (const PinHold& p : c.pins) {
    if (dropped(p.from)) {
      warnings_.push_back({W::Input::Pin,
                           p.from < start_ ? W::When::BeforeStart : W::When::AfterEnd, p.from,
                           p.label});
      continue;
    }
    add_input(p);
  }
}

void Session::add_input(const UartRx& rx) {
  for (const RxByte& b : rx.bytes) machine_->uart_send(rx.at, b.value, b.mark);
}

void Session::add_input(const PinHold& p) {
  try {
    if (p.low || !p.to) {
      machine_->hold_pin(p.label, p.low, p.from, p.to);
    } else {  // released for a while, then back to ground
      machine_->hold_pin(p.label, false, p.from, std::nullopt);
      machine_->hold_pin(p.label, true, *p.to, std::nullopt);
    }
  } catch (const Error& e) {
    throw SessionError(Kind::Invalid, Input::Pin, e.what());
  }
}

Session::~Session() = default;

void Session::open_traces() {
  if (traces_) return;
  auto t = std::make_unique<Traces>();
  Machine& m = *machine_;
  const SessionConfig& c = config_;
  try {
    if (!c.vcd.empty()) {
      Signals* traced = &m.signals();
      if (!c.debugger.empty()) {
        t->mirror = std::make_unique<Signals>();
        for (SignalId id = 0; id < m.signals().size(); ++id)
          t->mirror->add(m.signals().name(id), m.signals().value(id));
        m.signals().subscribe([this, mirror = t->mirror.get()](SignalId id, Level v, Time at) {
          if (!muted_) mirror->set(id, v, at);
        });
        traced = t->mirror.get();
      }
      t->vcd =
          std::make_unique<trace::VcdWriter>(c.vcd, *traced, m.now(), "board", c.vcd_timescale_ns);
    }
  } catch (const std::runtime_error& e) {
    throw SessionError(Kind::File, Input::Vcd, e.what());
  }
  try {
    if (!c.events.empty()) t->events = std::make_unique<trace::EventLog>(c.events);
  } catch (const std::runtime_error& e) {
    throw SessionError(Kind::File, Input::Events, e.what());
  }
  if (!c.uart_out.empty()) t->uart_out = std::make_unique<UartOut>(c.uart_out, c.standard_output);
  const auto open_out = [](const std::string& path, Input input) {
    try {
      return path.empty() ? nullptr : std::make_unique<trace::OutFile>(path);
    } catch (const std::runtime_error& e) {
      throw SessionError(Kind::File, input, e.what());
    }
  };
  t->profile = open_out(c.profile, Input::Profile);
  t->profile_json = open_out(c.profile_json, Input::ProfileJson);
  t->timeline = open_out(c.timeline, Input::Timeline);
  t->coverage = open_out(c.coverage, Input::Coverage);
  traces_ = std::move(t);
  if (traces_->events)
    on_event([log = traces_->events.get()](const BoardEvent& e) { log->write(e); });
  if (traces_->uart_out)
    on_event([out = traces_->uart_out.get()](const BoardEvent& e) {
      if (const auto* u = std::get_if<UartOutEvent>(&e)) out->put(u->byte);
    });
}

void Session::on_event(std::function<void(const BoardEvent&)> sink) {
  machine_->on_event([this, sink = std::move(sink)](const BoardEvent& e) {
    if (!muted_) sink(e);
  });
}

void Session::set_traces_muted(bool muted) {
  if (muted == muted_) return;
  muted_ = muted;
  if (muted || !traces_ || !traces_->mirror) return;
  Signals& now = machine_->signals();
  for (SignalId id = 0; id < now.size(); ++id)
    traces_->mirror->set(id, now.value(id), machine_->now());
}

void Session::run_until(Time t) {
  try {
    machine_->run_until(std::min(t, end_));
  } catch (const trace::WriteError& e) {
    throw SessionError(Kind::File, e.path() == config_.vcd ? Input::Vcd : Input::Events, e.what());
  }
  if (traces_ && traces_->uart_out) traces_->uart_out->flush();
}

bool Session::done() const {
  return machine_->stopped() || machine_->now() >= end_;
}

void Session::finish() {
  if (finished_) return;
  finished_ = true;
  if (traces_) {
    try {
      if (traces_->vcd) traces_->vcd->finish(machine_->now());
    } catch (const std::runtime_error& e) {
      throw SessionError(Kind::File, Input::Vcd, e.what());
    }
    try {
      if (traces_->events) traces_->events->close();
    } catch (const std::runtime_error& e) {
      throw SessionError(Kind::File, Input::Events, e.what());
    }
    if (traces_->uart_out) traces_->uart_out->close();
    if (traces_->profile || traces_->profile_json || traces_->timeline || traces_->coverage) {
      const auto report = profile_report();
      std::string command;
      for (const std::string& i : config_.images) command += (command.empty() ? "" : " ") + i;
      const auto put = [](trace::OutFile* f, Input input, const std::string& text) {
        if (!f) return;
        try {
          f->write(text);
          f->close();
        } catch (const std::runtime_error& e) {
          throw SessionError(Kind::File, input, e.what());
        }
      };
      put(traces_->profile.get(), Input::Profile, report->callgrind(command));
      put(traces_->profile_json.get(), Input::ProfileJson, report->json());
      put(traces_->timeline.get(), Input::Timeline, report->timeline());
      put(traces_->coverage.get(), Input::Coverage, report->lcov());
    }
  }
  if (!config_.save_state.empty()) {
    std::vector<std::uint8_t> state;
    try {
      state = machine_->save_state();
    } catch (const StateError& e) {
      throw SessionError(Kind::File, Input::SaveState,
                         config_.save_state + ": cannot save the state: " + e.what());
    }
    // A run that reached its end was to end there; one cut short, where it stopped.
    const Time now = machine_->now();
    write_file(config_.save_state, wrap_state(now >= end_ ? end_ : now, state));
  }
}

std::vector<std::uint8_t> Session::snapshot() const {
  return wrap_state(machine_->now(), machine_->save_state());
}

void Session::restore(std::span<const std::uint8_t> state) {
  machine_->load_state(unwrap_state(state).second);
}

std::unique_ptr<trace::ProfileReport> Session::profile_report() {
  if (!profiler_) return nullptr;
  try {
    return std::make_unique<trace::ProfileReport>(*profiler_, machine_->chip().cpu().cycles(),
                                                  machine_->images());
  } catch (const DwarfError& e) {
    throw SessionError(Kind::Invalid, Input::Profile, e.what());
  }
}

void Session::write_coverage(const std::string& path) {
  if (!profiler_)
    throw SessionError(Kind::Invalid, Input::Coverage, "coverage needs a profiled session");
  const auto report = profile_report();
  try {
    trace::OutFile f(path);
    f.write(report->lcov());
    f.close();
  } catch (const std::runtime_error& e) {
    throw SessionError(Kind::File, Input::Coverage, e.what());
  }
}

std::optional<SymbolInfo> Session::symbol(std::string_view name) const {
  auto s = machine_->symbol_info(name);
  if (s) s->value = symbol_start(*s);
  return s;
}

}  // namespace sim
