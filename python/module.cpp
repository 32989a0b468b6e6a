// The boardsim Python module: the whole simulated board for pytest, times in seconds.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "board/machine.h"
#include "chip/chip.h"
#include "chip/registers.h"
#include "chip/semihost.h"
#include "session/session.h"
#include "session/times.h"
#include "soc/state.h"
#include "soc/text.h"
#include "trace/events.h"
#include "trace/profile_report.h"
#include "trace/vcd.h"

namespace py = pybind11;

namespace {

using sim::Level;
using sim::Time;

// Simulated time between looks for Ctrl-C (about 4 ms of wall time).
constexpr Time kSlice = 50 * sim::kTicksPerMs;
// A float that came from `now` may come back a few ticks below it; closer than this is now.
constexpr Time kRounding = sim::kTicksPerUs / 1000;
// The largest size= that peek and poke accept: the word limit of a peek counted in bytes. place()
// checks it.
constexpr std::size_t kMaxPeekBytes = 4 * sim::kMaxPeekWords;

// Sets the Python error and throws it as a C++ exception, which pybind11 hands back to the Python
// caller. The GIL must be held. Because it is [[noreturn]], functions such as to_time() and
// to_mark() can end in it without a return value.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// Names the type of `v`, not its value, for TypeError messages: 5 gives "int" and None gives
// "NoneType".
std::string type_name(const py::handle& v) {
  return py::str(py::type::handle_of(v).attr("__name__"));
}

// A duration or point in time as Python gives it: text with a unit, the syntax of --time
// ("500ms", "1.5s"), or a number of seconds.
Time to_time(const py::handle& v, const std::string& what) {
  if (py::isinstance<py::str>(v)) {
    try {
      return sim::parse_duration(v.cast<std::string>());
    } catch (const sim::ParseError& e) {
      // `what` carries the call, and the argument where there is one, such as "wait_uart:
      // timeout", so the message points at what the Python caller wrote.
      raise(PyExc_ValueError, what + ": " + e.what());
    }
  }
  // A Python bool is an int and has __float__, so it is refused by name; otherwise True would mean
  // one second. Other objects with __float__ pass, numpy scalars included. None has no such method
  // and ends here as a TypeError.
  if (py::isinstance<py::bool_>(v) || !py::hasattr(v, "__float__"))
    raise(PyExc_TypeError,
          what + ": expected a time such as \"500ms\" or seconds as a number, got " + type_name(v));
  try {
    // py::float_ runs the object's own conversion, which may itself raise a Python error; that one
    // passes through unchanged. Only a number that time_from_seconds refuses becomes the
    // ValueError below.
    return sim::time_from_seconds(py::float_(py::reinterpret_borrow<py::object>(v)));
  } catch (const sim::ParseError& e) {
    raise(PyExc_ValueError, what + ": " + std::string(py::repr(v)) + " seconds is " + e.what());
  }
}

// Bytes from anything bytes() takes apart from text: bytes, bytearray, a list of ints.
std::string to_bytes(const py::handle& v, const std::string& what) {
  if (py::isinstance<py::str>(v))
    raise(PyExc_TypeError, what + ": expected bytes, got str (write b\"...\")");
  // Gives a new reference, or null with a Python error already set; the error is passed on as it
  // is and the reference is stolen below, so nothing leaks. A plain int is an error here, although
  // bytes(5) would give five zero bytes.
  PyObject* b = PyBytes_FromObject(v.ptr());
  if (b == nullptr) throw py::error_already_set();
  // The std::string carries its length, so zero bytes inside the data survive.
  return py::reinterpret_steal<py::bytes>(b);
}

// One mark of uart_send(marks=...), a character of a str (counted as Python counts them).
sim::RxMark to_mark(Py_UCS4 c, std::size_t index) {
  switch (c) {
    case '-':
      return sim::RxMark::None;
    case 'f':
    case 'F':
      return sim::RxMark::Framing;
    case 'n':
    case 'N':
      return sim::RxMark::Noise;
    case 'b':
    case 'B':
      return sim::RxMark::Break;
  }
  // For the message only: the code point becomes a str again so that repr() quotes and escapes it,
  // which keeps a newline or another unprintable mark readable.
  PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(c));
  if (ch == nullptr) throw py::error_already_set();
  raise(PyExc_ValueError, "uart_send: marks[" + std::to_string(index) + "] is " +
                              std::string(py::repr(py::reinterpret_steal<py::str>(ch))) +
                              "; use - (as is), f (framing error), n (noise) or b (break)");
}

// Bytes as text for the wait_uart message: 0x01 and 0xAB give "01 ab", an empty vector gives
// "nothing", and after 32 bytes the rest is shortened to " ...".
std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t kShown = 32;
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i > 0) s += ' ';
    s += buf;
  }
  // Needs to see at least 33 bytes to know that some were left out; on_event() keeps exactly that
  // many of the sent ones.
  if (bytes.size() > kShown) s += " ...";
  return s.empty() ? "nothing" : s;
}

// Python's own error for a file that is not there: a FileNotFoundError that is also the
// ValueError a bad image gives, with the path as its filename.
PyObject* g_missing_file = nullptr;
// A call that needs history the board has not kept (Board(history=...)).
PyObject* g_history_error = nullptr;

void require_file(const std::filesystem::path& path, const std::string& what) {
  std::error_code ec;
  // With `ec` the check does not throw, and a path that cannot be examined counts as missing.
  if (std::filesystem::exists(path, ec)) return;
  const std::string msg = path.string() + ": cannot open file (" + what + " does not exist)";
  // The exception is built from errno, message and path, the three arguments from which OSError
  // fills errno, strerror and filename. PyErr_SetObject takes its own reference, so `err` may go
  // out of scope.
  py::object err = py::reinterpret_borrow<py::object>(g_missing_file)(ENOENT, msg, path.string());
  PyErr_SetObject(g_missing_file, err.ptr());
  throw py::error_already_set();
}

sim::SessionConfig make_config(const std::filesystem::path& image,
                               const std::optional<std::filesystem::path>& firmware,
                               const py::object& seed, const std::optional<std::string>& fault,
                               const std::optional<std::filesystem::path>& board, bool semihosting,
                               bool profile, bool jit) {
  sim::SessionConfig cfg;
  require_file(image, firmware ? "the starter image" : "the image");
  cfg.images = {image.string()};
  if (firmware) {
    require_file(*firmware, "the firmware image");
    cfg.images.push_back(firmware->string());
  }
  if (!seed.is_none()) {
    if (!py::isinstance<py::int_>(seed) || py::isinstance<py::bool_>(seed))
      raise(PyExc_TypeError, "Board: seed must be an int, got " + type_name(seed));
    const auto limit = py::reinterpret_steal<py::int_>(PyLong_FromUnsignedLongLong(~0ull));
    if (seed < py::int_(0) || seed > limit)
      raise(PyExc_ValueError,
            "Board: seed " + std::string(py::repr(seed)) + " is not from 0 to 2**64-1");
    cfg.seed = seed.cast<std::uint64_t>();
  }
  if (fault) {
    try {
      cfg.faults.push_back(sim::parse_fault(*fault));
    } catch (const sim::ParseError& e) {
      raise(PyExc_ValueError, std::string("Board: ") + e.what());
    }
  }
  if (board) {
    require_file(*board, "the board file");
    cfg.board_file = board->string();
  }
  cfg.semihosting = semihosting;
  // profile() and write_coverage() need the counts, which run on the interpreter's profiled
  // loop; without them the translator runs (jit). Idle loops fast-forward either way.
  cfg.profiling = profile;
  cfg.jit = jit;
  return cfg;
}

// Builds the session and turns its errors into ValueError. The caller owns the raw pointer; the
// private constructor puts it into session_ at once.
sim::Session* make_session(sim::SessionConfig cfg) {
  try {
    return new sim::Session(std::move(cfg));
  } catch (const sim::SessionError& e) {
    // Only errors about the board file get the prefix; the others keep the session's text as it
    // is.
    raise(PyExc_ValueError,
          (e.input() == sim::SessionError::Input::Board ? "Board: " : "") + std::string(e.what()));
  }
}

// What a board keeps of its past: everything since reset, nothing, or the last `window`.
struct HistorySetting {
  enum class Mode { All, None, Window } mode = Mode::All;
  // Meaningful in Window mode only, where to_history() makes sure it is not zero.
  Time window = 0;
  std::string text;  // as given, for messages: "all", "none", "10s"
};

// Turns the history= argument into a setting. "all" and "none" are taken first; other text and
// numbers go through to_time(), so "10s", 10 and 10.0 all give a window of ten seconds. Anything
// else, bool and None included, is a TypeError.
HistorySetting to_history(const py::handle& v) {
  if (py::isinstance<py::str>(v)) {
    const std::string t = v.cast<std::string>();
    if (t == "all") return {HistorySetting::Mode::All, 0, t};
    if (t == "none") return {HistorySetting::Mode::None, 0, t};
  }
  if (py::isinstance<py::str>(v) ||
      (!py::isinstance<py::bool_>(v) && py::hasattr(v, "__float__"))) {
    Time w = 0;
    try {
      // The error of to_time() is caught and replaced, because its text speaks only of times and
      // would not mention "all" and "none".
      w = to_time(v, "Board: history");
    } catch (const py::error_already_set&) {
      raise(PyExc_ValueError, "Board: history " + std::string(py::repr(v)) +
                                  " is neither \"all\", \"none\" nor a duration such as \"10s\"");
    }
    if (w == 0) raise(PyExc_ValueError, "Board: history of no time; use \"none\" to keep nothing");
    // Text is kept as the caller wrote it and a number is formatted, since kept_since() quotes it
    // after "the board keeps the last".
    return {HistorySetting::Mode::Window, w,
            py::isinstance<py::str>(v) ? v.cast<std::string>() : sim::format_seconds(w)};
  }
  raise(PyExc_TypeError,
        "Board: history must be \"all\", \"none\" or a duration such as \"10s\", got " +
            type_name(v));
}

// The board behind Board: the Machine, what it keeps of its signals, events and serial bytes,
// and the waits and breakpoints of the calls on it. Every call holds the board's lock, so
// calls from several threads run one after another; a run gives up the GIL, not the lock.
class PyBoard {
 public:
  PyBoard(const std::filesystem::path& image, const std::optional<std::filesystem::path>& firmware,
          const py::object& seed, const std::optional<std::string>& fault,
          const std::optional<std::filesystem::path>& board, const py::object& history,
          bool semihosting, bool profile, bool jit)
      : PyBoard(make_config(image, firmware, seed, fault, board, semihosting, profile, jit),
                to_history(history), std::nullopt, nullptr) {}

  // A board from a snapshot: its record starts at the state's time.
  static std::unique_ptr<PyBoard> restore(const py::handle& state,
                                          const std::filesystem::path& starter,
                                          const std::optional<std::filesystem::path>& firmware,
                                          const std::optional<std::filesystem::path>& board,
                                          const py::object& history, bool profile, bool jit) {
    if (!py::isinstance<py::bytes>(state) && !py::isinstance<py::bytearray>(state) &&
        !py::isinstance<py::memoryview>(state))
      raise(PyExc_TypeError,
            "restore: state must be bytes from snapshot(), got " + type_name(state));
    const std::string bytes = to_bytes(state, "restore");
    const HistorySetting keep = to_history(history);
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size());
    return std::unique_ptr<PyBoard>(new PyBoard(
        make_config(starter, firmware, py::none(), std::nullopt, board, false, profile, jit), keep,
        std::nullopt, &raw));
  }

  py::bytes snapshot() const {
    std::vector<std::uint8_t> state;
    try {
      state = session_->snapshot();
    } catch (const sim::StateError& e) {
      raise(PyExc_RuntimeError, std::string("snapshot: ") + e.what());
    }
    // Copies the state into a Python object, so the vector may go.
    return py::bytes(reinterpret_cast<const char*>(state.data()), state.size());
  }

  // Another board in this one's state, with a copy of its record; each runs on its own.
  std::unique_ptr<PyBoard> fork() const {
    // The state and the record are both taken under the board's lock with no run in between, so
    // they describe the same moment.
    const std::vector<std::uint8_t> state = session_->snapshot();
    // Filled by position, in the order in which Record declares its fields.
    Record r{kept_, events_, uart_before_, start_, kept_from_, *semihost_text_};
    const auto& own = m_->uart_out();
    // The copy gets a machine of its own, so what this machine has sent joins the bytes from
    // before it. uart_out() on the copy then still lists both, in order.
    r.uart_before.insert(r.uart_before.end(), own.begin(), own.end());
    const std::span<const std::uint8_t> raw(state);
    // The session's configuration is copied too. Its program_output is replaced in the constructor
    // when semihosting is on, so the copy writes to its own text and not to this board's.
    return std::unique_ptr<PyBoard>(new PyBoard(session_->config(), history_, std::move(r), &raw));
  }

  // Ends an open trace at the current time, so the levels are shown up to it. finish() may throw
  // on a write error, and an exception must not leave a destructor.
  ~PyBoard() {
    if (vcd_) {
      try {
        vcd_->finish(m_->now());
      } catch (const std::exception&) {  // nowhere to report it from a destructor
      }
    }
  }
  // The callbacks registered in the constructor capture `this`, so a board must stay at its
  // address. restore() and fork() therefore return a pointer.
  PyBoard(const PyBoard&) = delete;
  PyBoard& operator=(const PyBoard&) = delete;

  // Holds the board for one call. A thread that finds it taken waits without the GIL, so the
  // holder can take the GIL back between its slices; the holder itself may call in again (a
  // run_until predicate that reads the board).
  class Lock {
   public:
    // Tries first without giving up the GIL, which succeeds for a free board and for the thread
    // that already holds it. Only a thread that has to wait releases the GIL. Waiting with it
    // would deadlock: the holder needs the GIL to leave its slice, and the waiter needs the holder
    // to finish.
    explicit Lock(PyBoard& b) : l_(b.mu_, std::try_to_lock) {
      if (!l_.owns_lock()) {
        py::gil_scoped_release free;
        l_.lock();
      }
    }

   private:
    // Recursive, because a run_until predicate calls locked methods of the same board from the
    // thread that is inside run_until.
    std::unique_lock<std::recursive_mutex> l_;
  };

  void run_for(const py::handle& duration) {
    const Time d = to_time(duration, "run_for");
    // Compared by subtraction, as now + d could overflow. kNever itself is refused too, so the end
    // passed to run_to() is a real time. The waits treat this case differently: deadline_for()
    // cuts a long timeout down.
    if (d >= sim::kNever - m_->now())
      raise(PyExc_ValueError, "run_for: runs past the end of the clock");
    // Nothing to wait for: the run ends at its time, at a breakpoint or when the core stops.
    run_to(m_->now() + d, [] { return false; });
  }

  double now() const { return sim::to_seconds(m_->now()); }

  py::object stopped() const {
    // Asked first, since a breakpoint ends a run without stopping the core: m_->stopped() covers
    // only the latter.
    if (at_break_) return py::str("breakpoint");
    if (!m_->stopped()) return py::none();
    return py::str(m_->stats().stop);
  }

  std::uint64_t cycles() { return m_->chip().cpu().cycles(); }
  std::uint64_t instructions() { return m_->chip().cpu().instructions(); }
  std::uint64_t core_clock_hz() const { return m_->stats().core_hz; }

  // Starts the chip again but leaves the record alone: start_ does not move, so history calls
  // without `since` still reach back before the reset. The flag is cleared because the core no
  // longer stands at the breakpoint.
  void reset() {
    m_->reset();
    at_break_ = false;
  }

  void uart_send(const py::handle& data, const py::handle& at, const py::handle& marks) {
    // All arguments are checked and all marks converted before the first byte is queued, so a call
    // that raises for one of them has sent nothing.
    const std::string bytes = to_bytes(data, "uart_send");
    // `at` is an absolute time and must not have passed; point() forgives only a rounding error.
    const Time when = at.is_none() ? m_->now() : point(at, "uart_send: at");
    std::vector<sim::RxMark> ms(bytes.size(), sim::RxMark::None);
    if (!marks.is_none()) {
      if (!py::isinstance<py::str>(marks))
        raise(PyExc_TypeError,
              "uart_send: marks must be a str of f/n/b/- per byte, got " + type_name(marks));
      // Counts characters, not encoded bytes, so a mark outside ASCII counts as one and is then
      // refused by to_mark() with its index.
      const Py_ssize_t n = PyUnicode_GetLength(marks.ptr());
      if (static_cast<std::size_t>(n) != bytes.size())
        raise(PyExc_ValueError, "uart_send: " + std::to_string(n) + " marks for " +
                                    std::to_string(bytes.size()) + " bytes (one f/n/b/- per byte)");
      for (Py_ssize_t i = 0; i < n; ++i)
        ms[static_cast<std::size_t>(i)] =
            to_mark(PyUnicode_ReadChar(marks.ptr(), i), static_cast<std::size_t>(i));
    }
    // Each byte is queued for the same time `when`; the serial peer sends them one frame after
    // another.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      m_->uart_send(when, static_cast<std::uint8_t>(bytes[i]), ms[i]);
  }

  py::list uart_out(const py::handle& since) const {
    const Time from = kept_since(since, "uart_out", "serial bytes");
    py::list out;
    // Bytes from before this machine come first, then its own. The first list is empty unless the
    // board is a fork.
    for (const auto* bytes : {&uart_before_, &m_->uart_out()})
      for (const auto& [t, b] : *bytes)
        if (t >= from) out.append(py::make_tuple(sim::to_seconds(t), b));
    return out;
  }

  // Runs until the firmware has sent `data` in a row, counting frames that start from now on;
  // returns the start of the first byte of it.
  double wait_uart(const py::handle& data, const py::handle& timeout) {
    const std::string want = to_bytes(data, "wait_uart");
    // An empty pattern would match nothing in particular, so it is refused rather than answered
    // with some time.
    if (want.empty()) raise(PyExc_ValueError, "wait_uart: data is empty");
    const Time start = m_->now();
    const Time deadline = deadline_for(timeout, "wait_uart: timeout");
    // Has to be in place before the run, as on_event() fills it in while the machine runs. Only
    // frames that start at `start` or later count, which leaves out a frame already under way when
    // the call is made.
    uart_wait_ = UartWait{start, {want.begin(), want.end()}, {}, {}, std::nullopt};
    Waiting waiting(waiting_);
    run_to(deadline, [&] { return uart_wait_->found.has_value(); });
    // Moved out and cleared before the result is looked at, so later runs do not go on matching,
    // while the message below can still use what was collected.
    const UartWait w = std::move(*uart_wait_);
    uart_wait_.reset();
    // `found` is looked at before anything else: a match counts even when the same slice ended at
    // a breakpoint or with a stopped core.
    if (w.found) return sim::to_seconds(*w.found);
    raise(PyExc_TimeoutError, "wait_uart: " + hex_bytes(w.want) + " not sent between " +
                                  sim::format_seconds(start) + " and " +
                                  sim::format_seconds(m_->now()) + "; the firmware sent " +
                                  hex_bytes(w.sent) + why_ended());
  }

  // Runs until `signal` changes (to `level`, when given); returns the time of the change.
  double wait_edge(const std::string& name, const py::handle& level, const py::handle& timeout) {
    // The name and the level are checked before the run, so a wrong one raises at once and no
    // simulated time passes.
    const sim::SignalId id = signal(name);
    std::optional<Level> want;
    if (!level.is_none()) want = to_level(level);
    const Time start = m_->now();
    const Time deadline = deadline_for(timeout, "wait_edge: timeout");
    // Without a level, `want` is empty and the first change of any kind ends the wait. With one,
    // on_edge() looks only at changes to that level; a signal that already has it must leave it
    // and come back.
    edge_wait_ = EdgeWait{id, want, std::nullopt};
    Waiting waiting(waiting_);
    run_to(deadline, [&] { return edge_wait_->found.has_value(); });
    const EdgeWait w = *edge_wait_;
    edge_wait_.reset();
    if (w.found) return sim::to_seconds(*w.found);
    raise(PyExc_TimeoutError,
          "wait_edge: " + name +
              (want ? " did not go to " + std::string(1, level_char(*want)) : " did not change") +
              " between " + sim::format_seconds(start) + " and " + sim::format_seconds(m_->now()) +
              " (it is " + level_char(m_->signals().value(id)) + ")" + why_ended());
  }

  // Runs until an event of `type` (the event log's) whose fields have the given values;
  // returns its time.
  double wait_event(const std::string& type, const py::handle& timeout, const py::kwargs& fields) {
    // An unknown type could never match and would cost the whole timeout, so it is refused before
    // the run.
    check_event_type(type, "wait_event");
    nlohmann::json want;
    try {
      // Takes the keyword arguments through Python's json module so they compare with an event's
      // JSON in the same form: gate=3, high=True becomes {"gate": 3, "high": true}. Values that
      // json cannot write end in the TypeError below.
      want = nlohmann::json::parse(
          py::module_::import("json").attr("dumps")(fields).cast<std::string>());
    } catch (const std::exception&) {
      raise(PyExc_TypeError, "wait_event: field values must be numbers, text or booleans");
    }
    const Time start = m_->now();
    const Time deadline = deadline_for(timeout, "wait_event: timeout");
    event_wait_ = EventWait{type, std::move(want), std::nullopt};
    Waiting waiting(waiting_);
    run_to(deadline, [&] { return event_wait_->found.has_value(); });
    // Only the time is needed after the wait, so it is copied and the wait cleared before the
    // answer or the error.
    const std::optional<Time> found = event_wait_->found;
    event_wait_.reset();
    if (found) return sim::to_seconds(*found);
    raise(
        PyExc_TimeoutError,
        "wait_event: no " + type + " event" +
            (fields.empty() ? std::string() : " with " + std::string(py::str(py::handle(fields)))) +
            " between " + sim::format_seconds(start) + " and " + sim::format_seconds(m_->now()) +
            why_ended());
  }

  // Runs in steps of `step` until predicate() is true (looked at before the first step too);
  // returns the time it was seen true.
  double run_until(const py::function& predicate, const py::handle& timeout,
                   const py::handle& step_arg) {
    const Time step = to_time(step_arg, "run_until: step");
    // A step of zero would look at the predicate forever without moving the clock.
    if (step == 0) raise(PyExc_ValueError, "run_until: step of no time");
    const Time start = m_->now();
    const Time deadline = deadline_for(timeout, "run_until: timeout");
    while (true) {
      // The predicate comes before the deadline check, so one that turns true exactly at the
      // deadline still counts. With a timeout of 10 ms and a step of 4 ms it is asked at 0, 4, 8
      // and 10 ms. Any Python value is taken by its truth.
      if (py::bool_(predicate())) return now();
      if (m_->now() >= deadline || m_->stopped() || at_break_) break;
      // The inner min() limits the step to the time left before kNever, so the sum cannot
      // overflow; the outer one shortens the last step to end on the deadline.
      run_to(std::min(deadline, m_->now() + std::min(step, sim::kNever - m_->now() - 1)),
             [] { return false; });
    }
    raise(PyExc_TimeoutError, "run_until: the predicate stayed false between " +
                                  sim::format_seconds(start) + " and " +
                                  sim::format_seconds(m_->now()) + why_ended());
  }

  void hold_pin(const std::string& label, const std::string& level, const py::handle& at,
                const py::handle& until) {
    if (level != "low" && level != "open")
      raise(PyExc_ValueError, "hold_pin: level '" + level + "' is neither \"low\" nor \"open\"");
    const bool low = level == "low";
    const Time from = at.is_none() ? m_->now() : point(at, "hold_pin: at");
    std::optional<Time> to;
    if (!until.is_none()) {
      // to_time() is enough here, without the check in point(): `from` is now or later, and `to`
      // has to be after it.
      to = to_time(until, "hold_pin: until");
      if (*to <= from)
        raise(PyExc_ValueError, "hold_pin: until " + sim::format_seconds(*to) +
                                    " is not after the start " + sim::format_seconds(from));
    }
    try {
      if (low || !to) {
        m_->hold_pin(label, low, from, to);
      } else {  // released for a while, then back to ground, as --pin LABEL=open@FROM-TO
        m_->hold_pin(label, false, from, std::nullopt);
        m_->hold_pin(label, true, *to, std::nullopt);
      }
    } catch (const sim::Error& e) {
      raise(PyExc_ValueError, e.what());
    }
  }

  py::list edges(const std::string& name, const py::handle& since) const {
    // The signal's name is looked up first, so an unknown name is a KeyError whatever the history
    // setting is.
    const sim::SignalId id = signal(name);
    const Time from = kept_since(since, "edges", "edges");
    py::list out;
    // kept_since() lets a call without `since` through only while nothing after start_ has been
    // trimmed, so `base` is still the level at start_. With `since` given there is no such first
    // entry, only changes.
    if (since.is_none())  // the level where the record starts first
      out.append(
          py::make_tuple(sim::to_seconds(start_), std::string(1, level_char(kept_[id].base))));
    for (const auto& e : kept_[id].edges)
      if (e.t >= from)
        out.append(py::make_tuple(sim::to_seconds(e.t), std::string(1, level_char(e.v))));
    return out;
  }

  std::string level(const std::string& name) const {
    return std::string(1, level_char(m_->signals().value(signal(name))));
  }

  py::int_ peek(const py::handle& where, const py::handle& size_arg) {
    const Place p = place(where, size_arg, "peek");
    // Whole words, each read once (a register read has its side effects, as from the core).
    std::string bytes;
    // Computed in 64 bits because a range may end at exactly 2**32, which would wrap to 0 in 32
    // bits and end the loop before its first word.
    const std::uint64_t end = std::uint64_t{p.address} + p.size;
    // Starts at the word holding the first byte. For 4 bytes at 0x20000002 it reads the words at
    // 0x20000000 and 0x20000004, and the inner loop keeps the upper two bytes of the first and the
    // lower two of the second.
    for (std::uint64_t w = p.address & ~3u; w < end; w += 4) {
      const auto v = m_->peek32(static_cast<std::uint32_t>(w));
      // One unmapped word fails the whole call; no partial value is returned.
      if (!v) {
        raise(PyExc_ValueError, "peek: nothing is mapped at " +
                                    sim::hex(static_cast<std::uint32_t>(w)) +
                                    (p.what == "address" ? "" : " (" + p.what + ")"));
      }
      // Takes the word apart lowest byte first, as from_bytes(..., "little") puts it together
      // again.
      for (std::uint64_t a = w; a < w + 4; ++a)
        if (a >= p.address && a < end) bytes.push_back(static_cast<char>(*v >> (8 * (a - w))));
    }
    // Built by Python's int, since a range may be far longer than 64 bits.
    return py::int_(
        py::module_::import("builtins").attr("int").attr("from_bytes")(py::bytes(bytes), "little"));
  }

  // Writes `value` little-endian: flash and SRAM take the bytes as they are, device registers
  // get real writes (with their side effects), in the widest accesses the range allows.
  void poke(const py::handle& where, const py::handle& value, const py::handle& size_arg) {
    const Place p = place(where, size_arg, "poke");
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
      raise(PyExc_TypeError, "poke: value must be an int, got " + type_name(value));
    const auto v = py::reinterpret_borrow<py::int_>(value);
    // The first value too large for the range, 65536 for 2 bytes, as a Python int because `size`
    // may go beyond 8 bytes. Negative values are refused as well, so to_bytes() below always fits.
    const py::int_ limit = py::int_(1).attr("__lshift__")(8 * p.size);
    if (v < py::int_(0) || v >= limit)
      raise(PyExc_ValueError, "poke: " + std::string(py::repr(value)) + " does not fit in " +
                                  std::to_string(p.size) + " bytes (" + p.what + ")");
    // Pads with zero bytes at the upper end: 0x1234 in 4 bytes is written as 34 12 00 00.
    const std::string raw = v.attr("to_bytes")(p.size, "little").cast<std::string>();
    const std::vector<std::uint8_t> data(raw.begin(), raw.end());
    // A value that comes back is the address that took no write, which the message names.
    if (const auto a = m_->chip().bus().debug_write(p.address, data))
      raise(PyExc_ValueError, "poke: nothing takes a write at " + sim::hex(*a) +
                                  (p.what == "address" ? "" : " (" + p.what + ")"));
  }

  // A copy taken at the time of the call: changing the dict does not change the core, and a later
  // run does not update it.
  py::dict registers() {
    const sim::Cpu& c = m_->chip().cpu();
    py::dict d;
    static const char* const kNames[] = {"r0", "r1", "r2", "r3",  "r4",  "r5", "r6",
                                         "r7", "r8", "r9", "r10", "r11", "r12"};
    for (unsigned i = 0; i <= 12; ++i) d[kNames[i]] = c.reg(i);
    d["sp"] = c.sp();
    d["lr"] = c.reg(14);
    d["pc"] = c.pc();
    d["xpsr"] = c.xpsr();
    d["msp"] = c.msp();
    d["psp"] = c.psp();
    d["primask"] = c.primask();
    d["control"] = c.control();
    return d;
  }

  // Stops later runs before the instruction at a function (by name) or address executes.
  std::uint32_t break_at(const py::handle& where) {
    std::uint32_t address = 0;
    if (py::isinstance<py::str>(where)) {
      const std::string name = where.cast<std::string>();
      // Symbols only: a device register's name is not looked up here, as it is in peek and poke.
      const auto s = session_->symbol(name);
      if (!s) raise(PyExc_KeyError, "break_at: no symbol '" + name + "' in the images");
      address = s->value;
    } else {
      address = to_address(where, "break_at");
    }
    // A Thumb function's symbol has bit 0 set while its first instruction lies at the even
    // address: 0x08000101 becomes 0x08000100. The program counter is compared with the even
    // address, and that is also what the caller gets back.
    address &= ~1u;
    // Only entered in the core's list here. run_to() looks at the list when it starts and arms it
    // for its slices.
    m_->chip().cpu().insert_breakpoint(address);
    return address;
  }

  void clear_breaks() { m_->chip().cpu().set_breakpoints({}); }

  py::list events(const py::handle& since, const py::handle& types) const {
    // Raises HistoryError first when the time asked for is not covered, so an empty list means
    // that nothing happened, not that it was dropped.
    const Time from = kept_since(since, "events", "events");
    std::vector<std::string> wanted;
    if (!types.is_none()) {
      if (py::isinstance<py::str>(types)) {
        wanted.push_back(types.cast<std::string>());
      } else {
        for (const auto& t : types) {
          if (!py::isinstance<py::str>(t))
            raise(PyExc_TypeError, "events: types must be str, got " + type_name(t));
          wanted.push_back(t.cast<std::string>());
        }
      }
      // Catches a misspelled type, which would otherwise look like a list without events.
      for (const std::string& t : wanted) check_event_type(t, "events");
    }
    // Collects the events as one JSON array and parses it once in Python, so the dicts have the
    // same fields and values as the lines of the event log.
    std::string json = "[";
    bool first = true;
    for (const sim::BoardEvent& e : events_) {
      if (sim::time_of(e) < from) continue;
      std::string one = sim::trace::event_json(e);
      // The type is read from the event's own JSON, and only when a filter is given. An empty list
      // of types leaves `wanted` empty and therefore filters nothing.
      if (!wanted.empty() &&
          std::find(wanted.begin(), wanted.end(),
                    nlohmann::json::parse(one).at("type").get<std::string>()) == wanted.end())
        continue;
      if (!first) json += ',';
      first = false;
      json += one;
    }
    json += ']';
    return py::module_::import("json").attr("loads")(json);
  }

  std::string semihost_output() const {
    // Without semihosting there is no text to return; raising keeps that apart from a program that
    // has printed nothing.
    if (session_->semihost() == nullptr)
      raise(PyExc_RuntimeError,
            "semihost_output: the board serves no semihosting; Board(..., semihosting=True)");
    return *semihost_text_;
  }

  // Records kept: events, edges and serial bytes (what history= bounds).
  std::size_t retained() const {
    std::size_t n =
        events_.size() + uart_before_.size() + m_->uart_out().size() + m_->uart_in().size();
    // Edges are kept per signal, so each signal's list is added. Bytes sent to the firmware count
    // as well, although no history call returns them.
    for (const auto& k : kept_) n += k.edges.size();
    return n;
  }

  void write_vcd(const std::filesystem::path& path) {
    std::error_code ec;
    for (const auto& in : inputs_) {
      // Compares the files themselves, so another spelling of the path or a link to an image is
      // caught too. With `ec` a path that does not exist yet compares as different instead of
      // throwing.
      if (std::filesystem::equivalent(path, in, ec))
        raise(PyExc_ValueError, "write_vcd: " + path.string() + " is the board's input " +
                                    in.string() + "; not overwritten");
    }
    if (vcd_ && std::filesystem::equivalent(path, vcd_path_, ec))
      raise(PyExc_ValueError,
            "write_vcd: " + path.string() + " is the trace being written; give another path");
    try {
      // The new writer is opened before the old one is finished, so when the path cannot be
      // written the running trace goes on untouched.
      auto next = std::make_unique<sim::trace::VcdWriter>(path.string(), m_->signals(), m_->now());
      if (vcd_) vcd_->finish(m_->now());
      vcd_ = std::move(next);
      vcd_path_ = path;
    } catch (const std::runtime_error& e) {
      raise(PyExc_OSError, std::string("write_vcd: ") + e.what());
    }
  }

  py::dict profile() {
    require_profiled("profile");
    try {
      return py::module_::import("json").attr("loads")(session_->profile_report()->json());
    } catch (const sim::SessionError& e) {
      raise(PyExc_ValueError, std::string("profile: ") + e.what());
    }
  }

  void write_coverage(const std::filesystem::path& path) {
    require_profiled("write_coverage");
    try {
      session_->write_coverage(path.string());
    } catch (const sim::SessionError& e) {
      raise(e.kind() == sim::SessionError::Kind::File ? PyExc_OSError : PyExc_ValueError,
            std::string("write_coverage: ") + e.what());
    }
  }

  std::string repr() const {
    std::string s = "<boardsim.Board at " + sim::format_seconds(m_->now());
    if (at_break_) s += ", at a breakpoint, pc " + sim::hex(m_->chip().cpu().pc());
    if (m_->stopped()) s += ", stopped: " + m_->stats().stop;
    return s + ">";
  }

 private:
  struct Kept {
    Level base = Level::Low;  // the level where the kept edges start
    // In the order of time, so trim() can drop from the front and stop at the first edge it keeps.
    std::deque<sim::SignalHistory::Edge> edges;
  };
  // What a board has recorded, for a fork to start from: the signals' kept edges, the events,
  // the bytes sent before its machine took over, where the record starts and is whole from,
  // the semihosting text.
  struct Record {
    // fork() fills a Record by position, so a new or moved field has to be followed there.
    std::vector<Kept> kept;
    std::deque<sim::BoardEvent> events;
    std::vector<std::pair<Time, std::uint8_t>> uart_before;
    Time start = 0, kept_from = 0;
    std::string semihost_text;
  };

  // The board of `cfg`, in the state `state` when given (a restore or a fork), recording from
  // now on after `record` when given (a fork's).
  PyBoard(sim::SessionConfig cfg, HistorySetting history, std::optional<Record> record,
          const std::span<const std::uint8_t>* state)
      : history_(std::move(history)), semihost_text_(std::make_shared<std::string>()) {
    // Taken from `cfg` before it is moved into the session below.
    for (const std::string& i : cfg.images) inputs_.emplace_back(i);
    if (!cfg.board_file.empty()) inputs_.emplace_back(cfg.board_file);
    if (cfg.semihosting)
      cfg.program_output = [text = semihost_text_](std::string_view t) { *text += t; };
    session_.reset(make_session(std::move(cfg)));
    if (state != nullptr) {
      try {
        // Done before anything is recorded or subscribed, so the change from the reset state to
        // the restored one does not appear as edges or events.
        session_->restore(*state);
      } catch (const sim::StateError& e) {
        raise(PyExc_ValueError, std::string("restore: ") + e.what());
      }
    }
    m_ = &session_->machine();
    sim::Signals& sigs = m_->signals();
    if (record) {
      // A fork goes on with the parent's record: its start, its trimmed part and its edges, so
      // history calls give the same answers as on the parent at the moment of the fork.
      kept_ = std::move(record->kept);
      events_ = std::move(record->events);
      uart_before_ = std::move(record->uart_before);
      start_ = record->start;
      kept_from_ = record->kept_from;
      *semihost_text_ = std::move(record->semihost_text);
    } else {
      // For a new or restored board the record starts now and is whole from there; each signal's
      // current level is the base for edges().
      start_ = kept_from_ = m_->now();
      kept_.resize(sigs.size());
      for (sim::SignalId id = 0; id < sigs.size(); ++id) kept_[id].base = sigs.value(id);
    }
    // Comes last, when kept_ has an entry per signal for on_edge() to fill. Both callbacks run
    // while run_to() has given up the GIL, so neither they nor what they call may touch a Python
    // object.
    sigs.subscribe([this](sim::SignalId id, Level v, Time t) { on_edge(id, v, t); });
    m_->on_event([this](const sim::BoardEvent& e) { on_event(e); });
  }

  struct UartWait {
    Time start;
    std::vector<std::uint8_t> want;
    std::deque<std::pair<Time, std::uint8_t>> recent;  // the last want.size() bytes
    std::vector<std::uint8_t> sent;                    // the first bytes, for the message
    std::optional<Time> found;
  };
  struct EdgeWait {
    sim::SignalId id;
    std::optional<Level> level;
    std::optional<Time> found;
  };
  struct EventWait {
    std::string type;
    nlohmann::json fields;
    std::optional<Time> found;
  };
  // One wait at a time: a wait inside a run_until predicate is refused.
  struct Waiting {
    // Throws before it sets the flag when a wait is already open. The destructor does not run for
    // an object whose constructor threw, so the flag of the outer wait stays set.
    explicit Waiting(bool& flag) : flag_(flag) {
      if (flag_) raise(PyExc_RuntimeError, "a wait is already running on this board");
      flag_ = true;
    }
    // Clears the flag however the wait ends, also when Ctrl-C or a trace error leaves through an
    // exception.
    ~Waiting() { flag_ = false; }
    bool& flag_;
  };
  struct Place {
    std::uint32_t address = 0;
    std::size_t size = 4;
    std::string what;
  };

  void on_edge(sim::SignalId id, Level v, Time t) {
    // kept_ has the size the board had when the record began; a signal with a higher number is
    // neither recorded nor waited for.
    if (id >= kept_.size()) return;
    // Without history the edge itself is not stored; only the latest level is carried along.
    if (history_.mode == HistorySetting::Mode::None)
      kept_[id].base = v;
    else
      kept_[id].edges.push_back({t, v});
    if (edge_wait_ && !edge_wait_->found && edge_wait_->id == id &&
        (!edge_wait_->level || *edge_wait_->level == v)) {
      // The time of the edge itself, so the answer is exact and does not depend on where the slice
      // ends.
      edge_wait_->found = t;
      // Asks the machine to leave the slice early. run_to() then looks at done(), which ends the
      // wait; a run without a condition simply goes on with its next slice.
      m_->pause();
    }
  }

  void on_event(const sim::BoardEvent& e) {
    if (history_.mode != HistorySetting::Mode::None) events_.push_back(e);
    if (uart_wait_ && !uart_wait_->found) {
      // `u->start` is the frame's start bit. A frame that began before the wait does not count,
      // whenever its event arrives.
      if (const auto* u = std::get_if<sim::UartOutEvent>(&e); u && u->start >= uart_wait_->start) {
        UartWait& w = *uart_wait_;
        // Lets a 33rd byte in on purpose: hex_bytes() shows 32 and needs one more to add " ...".
        // Beyond that nothing is stored, so a long wait does not grow.
        if (w.sent.size() <= 32) w.sent.push_back(u->byte);
        w.recent.emplace_back(u->start, u->byte);
        // Keeps a sliding window as long as the pattern, so a match may start at any byte. Waiting
        // for "AB" while the firmware sends "AAB", the window goes from "A" to "AA" to "AB" and
        // the match starts at the second byte.
        if (w.recent.size() > w.want.size()) w.recent.pop_front();
        if (w.recent.size() == w.want.size() &&
            std::equal(w.want.begin(), w.want.end(), w.recent.begin(),
                       [](std::uint8_t a, const auto& r) { return a == r.second; })) {
          // The front of the window is the first byte of the match, and its start is what
          // wait_uart() returns.
          w.found = w.recent.front().first;
          m_->pause();
        }
      }
    }
    if (event_wait_ && !event_wait_->found) {
      // Each event is converted only while a wait for an event is open, as this costs far more
      // than storing it.
      const auto j = nlohmann::json::parse(sim::trace::event_json(e));
      bool match = j.at("type") == event_wait_->type;
      // Each field given must be present and equal; fields the caller did not name are ignored,
      // and without any the type alone decides.
      for (auto it = event_wait_->fields.begin(); match && it != event_wait_->fields.end(); ++it)
        match = j.contains(it.key()) && j.at(it.key()) == it.value();
      if (match) {
        event_wait_->found = sim::time_of(e);
        m_->pause();
      }
    }
  }

  // Drops what the history setting does not keep; the records are whole from kept_from_ on.
  void trim() {
    if (history_.mode == HistorySetting::Mode::All) return;
    // The cutoff is the time up to which records may go. With a window of 10 s it is 15 s when the
    // clock stands at 25 s, and 0 when it stands at 4 s, where the subtraction would wrap below
    // zero. With "none" it is now.
    const Time now = m_->now();
    const Time cutoff = history_.mode == HistorySetting::Mode::None ? now
                        : now > history_.window                     ? now - history_.window
                                                                    : 0;
    // kept_from_ only moves forward. A restored or forked board may have a record that starts
    // later than the window reaches back, and then there is nothing to drop.
    if (cutoff <= kept_from_) return;
    while (!events_.empty() && sim::time_of(events_.front()) < cutoff) events_.pop_front();
    for (Kept& k : kept_) {
      while (!k.edges.empty() && k.edges.front().t < cutoff) {
        // The level of a dropped edge becomes the new base, so the base is always the level just
        // before the edges that remain.
        k.base = k.edges.front().v;
        k.edges.pop_front();
      }
    }
    m_->forget_uart_before(cutoff);
    // m_ forgets its own bytes; those from before it took over are held here and need the same
    // treatment.
    std::erase_if(uart_before_, [cutoff](const auto& f) { return f.first < cutoff; });
    // Set once everything older is gone; kept_since() measures requests against it.
    kept_from_ = cutoff;
  }

  // The start of what a history call asks for (`since`, or reset), or HistoryError when the
  // board has not kept it.
  Time kept_since(const py::handle& since, const char* call, const char* what) const {
    // `since` is converted before the setting is looked at, so a malformed time is reported as
    // such on any board. Without it the whole record is asked for, from start_ on.
    const Time from = since.is_none() ? start_ : to_time(since, std::string(call) + ": since");
    if (history_.mode == HistorySetting::Mode::None) {
      PyErr_SetString(g_history_error,
                      (std::string(call) + ": the board keeps no " + what +
                       " (Board(..., history=\"none\")); keep them with history=\"all\" or a "
                       "window such as history=\"10s\"")
                          .c_str());
      throw py::error_already_set();
    }
    // With a window of 10 s at 25 s the records begin at 15 s. A call without `since` asks from
    // start_, here 0, and fails; since=15 works. Returning a shortened list would hide the gap.
    if (from < kept_from_) {
      PyErr_SetString(g_history_error,
                      (std::string(call) + ": " + what + " from " + sim::format_seconds(from) +
                       " asked, but the board keeps the last " + history_.text + ": only from " +
                       sim::format_seconds(kept_from_) + " on (give since= at or after it)")
                          .c_str());
      throw py::error_already_set();
    }
    return from;
  }

  Time deadline_for(const py::handle& timeout, const std::string& what) const {
    const Time limit = to_time(timeout, what);
    // A timeout beyond the clock's range is cut to the last valid time instead of being refused,
    // so a very long one may stand for "no limit". Comparing by subtraction avoids the overflow of
    // now + limit.
    return limit >= sim::kNever - m_->now() ? sim::kNever - 1 : m_->now() + limit;
  }

  // Why a wait ended before what it waited for: the core stopped or met a breakpoint.
  std::string why_ended() const {
    // The breakpoint is named first, with its address; the text is added to the timeout message so
    // the caller sees that the time had not run out.
    if (at_break_)
      return "; the run stopped at the breakpoint at " + sim::hex(m_->chip().cpu().pc());
    if (m_->stopped()) return "; the core stopped (" + m_->stats().stop + ")";
    return "";
  }

  // ValueError unless the board counts its profile (Board(profile=True), the default).
  void require_profiled(const std::string& call) const {
    if (!session_->profiling())
      raise(PyExc_ValueError, call +
                                  ": this board was made with profile=False; "
                                  "Board(..., profile=True) counts the profile");
  }

  // ValueError unless `type` is one the event log writes.
  static void check_event_type(const std::string& type, const std::string& call) {
    // The type names the event log writes. An event type added there has to be added here too, or
    // wait_event() and events() refuse it.
    static const char* const kTypes[] = {"gate",    "led",    "uart_out", "usart_rx",   "switch",
                                         "uart_in", "access", "stop",     "contention", "reset"};
    if (std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes)) return;
    std::string known;
    for (const char* t : kTypes) known.append(known.empty() ? "" : ", ").append(t);
    raise(PyExc_ValueError, call + ": no event type '" + type + "'; the types are " + known);
  }

  static Level to_level(const py::handle& v) {
    // 0 and 1 are taken as ints or as text, "z" as text only. A value that matches none falls
    // through to the error at the end.
    if (py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v)) {
      const int i = v.cast<int>();
      if (i == 0) return Level::Low;
      if (i == 1) return Level::High;
    } else if (py::isinstance<py::str>(v)) {
      const std::string s = v.cast<std::string>();
      if (s == "0") return Level::Low;
      if (s == "1") return Level::High;
      if (s == "z") return Level::Z;
    }
    raise(PyExc_ValueError, "wait_edge: level " + std::string(py::repr(v)) +
                                " is not \"0\", \"1\" or \"z\" (or 0, 1)");
  }

  static std::uint32_t to_address(const py::handle& where, const std::string& call) {
    if (!py::isinstance<py::int_>(where) || py::isinstance<py::bool_>(where))
      raise(PyExc_TypeError,
            call + ": expected a symbol name or an address, got " + type_name(where));
    const auto a = py::reinterpret_borrow<py::int_>(where);
    // Compared as Python ints before the cast, so a negative or longer address gets this message
    // instead of a conversion error.
    if (a < py::int_(0) || a > py::int_(0xFFFF'FFFFu))
      raise(PyExc_ValueError,
            call + ": address " + std::string(py::repr(where)) + " is not 32-bit");
    return a.cast<std::uint32_t>();
  }

  // Where peek/poke go: a register BLOCK.REG (a word), a symbol (its own size) or an address
  // (a word), or `size` bytes there.
  Place place(const py::handle& where, const py::handle& size_arg, const std::string& call) {
    Place p;
    if (py::isinstance<py::str>(where)) {
      const std::string name = where.cast<std::string>();
      sim::Chip& chip = m_->chip();
      // Registers come before symbols, so a register's name wins over a symbol of the same name. A
      // register keeps the default size of one word.
      if (const auto r = sim::find_register(chip, name)) {
        p.address = r->address;
        p.what = "register " + r->name();
      } else if (const auto s = session_->symbol(name)) {
        p.address = s->value;
        p.size = s->size;
        p.what = "symbol '" + name + "'";
        // Symbols from assembler code often carry no size. Reading none or guessing a word would
        // be misleading, so the caller has to give one.
        if (p.size == 0 && size_arg.is_none())
          raise(PyExc_ValueError,
                call + ": " + p.what + " has no size in the symbol table; give size=");
      } else if (sim::looks_like_register(name)) {
        raise(PyExc_KeyError, call + ": " + sim::register_problem(chip, name));
      } else {
        raise(PyExc_KeyError, call + ": no symbol '" + name + "' in the images");
      }
    } else {
      p.address = to_address(where, call);
      p.what = "address";
    }
    // A given size replaces the register's, the symbol's or the default one. The limit applies to
    // this argument only; a symbol's own size is taken as it is.
    if (!size_arg.is_none()) {
      if (!py::isinstance<py::int_>(size_arg) || py::isinstance<py::bool_>(size_arg))
        raise(PyExc_TypeError, call + ": size must be an int, got " + type_name(size_arg));
      const auto n = py::reinterpret_borrow<py::int_>(size_arg);
      if (n < py::int_(1) || n > py::int_(kMaxPeekBytes))
        raise(PyExc_ValueError, call + ": size " + std::string(py::repr(size_arg)) +
                                    " is not from 1 to " + std::to_string(kMaxPeekBytes) +
                                    " bytes");
      p.size = n.cast<std::size_t>();
    }
    // Added in 64 bits. Four bytes at 0xFFFFFFFC end at exactly 2**32 and are allowed, while at
    // 0xFFFFFFFD they are refused. peek() relies on this for its loop.
    if (std::uint64_t{p.address} + p.size > 0x1'0000'0000ull)
      raise(PyExc_ValueError,
            call + ": " + std::to_string(p.size) + " bytes run past the end of memory");
    return p;
  }

  // An absolute time for something to happen: now or later.
  Time point(const py::handle& v, const std::string& what) const {
    const Time t = to_time(v, what);
    const Time now = m_->now();
    if (t >= now) return t;
    // A time read from `now` is a float of seconds and may come back slightly early; up to
    // kRounding, a thousandth of a microsecond, it is taken as now. Anything earlier is the
    // caller's mistake.
    if (now - t <= kRounding) return now;
    raise(PyExc_ValueError, what + " " + sim::format_seconds(t) + " has passed (now " +
                                sim::format_seconds(now) + ")");
  }

  sim::SignalId signal(const std::string& name) const {
    if (const auto id = m_->signals().find(name)) return *id;
    // Lists every signal in the message, as the names depend on the board file in use.
    std::string known;
    for (sim::SignalId id = 0; id < m_->signals().size(); ++id)
      known += (id > 0 ? ", " : "") + m_->signals().name(id);
    raise(PyExc_KeyError, "no signal '" + name + "'; the signals are " + known);
  }

  // From a breakpoint where the last run stopped: its instruction runs, unwatched.
  void step_past_breakpoint(Time end) {
    sim::Cpu& c = m_->chip().cpu();
    // Two signs that the instruction is behind us: the count of executed instructions has grown,
    // or pc has moved. Without this step the next armed run would stop at the same place again,
    // before executing anything.
    const std::uint64_t executed = c.instructions();
    const std::uint32_t pc = c.pc();
    // Goes cycle by cycle because one instruction may take several. The bound of 4096 ends the
    // loop when neither sign appears, and `end` is respected here too.
    for (int i = 0; i < 4096 && !m_->stopped() && m_->now() < end && c.instructions() == executed &&
                    c.pc() == pc;
         ++i)
      m_->chip().run_cycles(1);
  }

  // Runs to `end` in slices, without the GIL, looking for Ctrl-C between them; stops early when
  // `done` holds after a slice, the core has stopped or a breakpoint is met. The VCD on disk is
  // whole up to the end.
  template <class Done>
  void run_to(Time end, Done done) {
    sim::Cpu& c = m_->chip().cpu();
    // Read once for the whole run, and only when there are breakpoints does the core get to watch
    // for them.
    const bool breaks = !c.breakpoints().empty();
    // Only when the last run ended at a breakpoint that is still set: one that was removed in the
    // meantime needs no special step.
    if (breaks && at_break_ && c.is_breakpoint(c.pc())) step_past_breakpoint(end);
    at_break_ = false;
    while (!m_->stopped() && m_->now() < end) {
      // Slices bound how long Ctrl-C and other Python threads wait. With 50 ms each, a run of 120
      // ms takes slices of 50, 50 and 20 ms.
      const Time until = std::min(end, m_->now() + kSlice);
      {
        py::gil_scoped_release free;
        // Armed only while the machine runs for this call, so the single cycles of
        // step_past_breakpoint() are not watched.
        c.arm_breakpoints(breaks);
        m_->run_until(until);
        c.arm_breakpoints(false);
      }
      // After each slice rather than at the end, so a long run under history="10s" holds little
      // more than the window plus one slice. It comes before the exits below, so a run cut short
      // is trimmed as well.
      trim();
      // Looked at before done(), so a breakpoint met in the same slice is remembered in at_break_;
      // a wait still finds its result, as it reads `found` after the run.
      if (breaks && c.at_breakpoint()) {
        at_break_ = true;
        break;
      }
      // A signal handler that raised, as Ctrl-C does, ends the run here with its exception. The
      // board stays at the end of the slice and can be run on.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (done()) break;
    }
    if (vcd_) {
      try {
        // Brings the trace on disk up to the time reached, so it can be opened between two calls.
        // A write error ends the call although the simulation itself has run.
        vcd_->flush(m_->now());
      } catch (const std::runtime_error& e) {
        raise(PyExc_OSError, std::string("VCD: ") + e.what());
      }
    }
  }

  std::recursive_mutex mu_;
  HistorySetting history_;
  std::vector<std::filesystem::path> inputs_;   // images and board file: never a trace
  std::shared_ptr<std::string> semihost_text_;  // the session's program output goes here
  std::unique_ptr<sim::Session> session_;
  // Not owned: it points into session_ and is set once, in the constructor, after the state is
  // restored.
  sim::Machine* m_ = nullptr;  // the session's
  std::vector<Kept> kept_;     // per signal
  std::deque<sim::BoardEvent> events_;
  std::vector<std::pair<Time, std::uint8_t>> uart_before_;  // sent before m_ took over
  Time start_ = 0;      // where the record starts: reset, or the restored state's time
  Time kept_from_ = 0;  // events, edges and serial bytes are whole from here on
  // Declared after session_ and so destroyed before it, since the writer follows the signals of
  // the session's machine.
  std::unique_ptr<sim::trace::VcdWriter> vcd_;
  std::filesystem::path vcd_path_;
  bool at_break_ = false;  // the last run stopped at a breakpoint
  bool waiting_ = false;
  std::optional<UartWait> uart_wait_;
  std::optional<EdgeWait> edge_wait_;
  std::optional<EventWait> event_wait_;
};

// A method of Board run under the board's lock.
template <class R, class... A>
auto locked(R (PyBoard::*f)(A...)) {
  // Wraps a method in a function taking the board first, the form in which pybind11 binds methods.
  // The lock is held until the result is built. Readers need it as well: during a slice the
  // running thread has given up the GIL, and the machine changes underneath.
  return [f](PyBoard& b, A... a) -> R {
    PyBoard::Lock lock(b);
    return (b.*f)(std::forward<A>(a)...);
  };
}
// The same for const methods, whose pointers are of a different type and do not match the template
// above.
template <class R, class... A>
auto locked(R (PyBoard::*f)(A...) const) {
  return [f](PyBoard& b, A... a) -> R {
    PyBoard::Lock lock(b);
    return (b.*f)(std::forward<A>(a)...);
  };
}

}  // namespace

PYBIND11_MODULE(boardsim, m) {
  m.doc() =
      "The simulated output board: the chip running the flashed ELF images, the board around it "
      "and a serial peer. Times passed in are \"500ms\"-style text or seconds; times returned are "
      "seconds. Calls on one Board from several threads run one after another; separate boards "
      "run in parallel.";

  py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  py::object not_found = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError);
  g_missing_file = PyErr_NewExceptionWithDoc(
      "boardsim.MissingFileError",
      "An image or board file that does not exist: a FileNotFoundError (filename is the path) "
      "and a ValueError, as for any image that cannot be loaded.",
      py::make_tuple(not_found, value_error).ptr(), nullptr);
  g_history_error = PyErr_NewExceptionWithDoc(
      "boardsim.HistoryError",
      "A call needs events, edges or serial bytes that Board(history=...) has not kept.",
      PyExc_LookupError, nullptr);
  if (g_missing_file == nullptr || g_history_error == nullptr) throw py::error_already_set();
  m.add_object("MissingFileError", py::handle(g_missing_file));
  m.add_object("HistoryError", py::handle(g_history_error));

  // Signatures written out as the README gives them, in place of pybind11's own.
  py::options options;
  options.disable_function_signatures();

  py::class_<PyBoard>(m, "Board",
                      "The simulated board, running its images from reset: run it, wait on it, "
                      "read and drive it. Times in are \"500ms\"-style text or seconds; times out "
                      "are seconds.")
      .def(py::init<const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                    const py::object&, const std::optional<std::string>&,
                    const std::optional<std::filesystem::path>&, const py::object&, bool, bool,
                    bool>(),
           py::arg("image"), py::arg("firmware") = py::none(), py::kw_only(),
           py::arg("seed") = py::none(), py::arg("fault") = py::none(),
           py::arg("board") = py::none(), py::arg("history") = "all",
           py::arg("semihosting") = false, py::arg("profile") = true, py::arg("jit") = true,
           "Board(image, firmware=None, *, seed=None, fault=None, board=None, history=\"all\", "
           "semihosting=False, profile=True, jit=True)\n\n"
           "The board at reset. image: the starter, booting `firmware`, or one combined ELF when "
           "firmware is not given (as the command line takes them). seed: SRAM filled with "
           "pseudo-random bytes; fault: \"pll-no-lock\" or \"pll-running[:MUL]\"; board: a board "
           "file (JSON, docs/board-file.md) instead of the output board; history: what is kept "
           "for events(), edges() and uart_out(): \"all\" (since reset), \"none\", or a window "
           "such as \"10s\" (the last 10 s); semihosting: serve the program's BKPT 0xAB calls, "
           "its text in semihost_output(); profile: count the profile for profile() and "
           "write_coverage() (False: not counted, and runs on the translator, faster); jit: the "
           "translator where built (False: every instruction interpreted; same results). "
           "MissingFileError (a FileNotFoundError) for a file "
           "that does not exist, ValueError for an image or a board file that cannot be loaded.")
      .def("run_for", locked(&PyBoard::run_for), py::arg("duration"),
           "run_for(duration: str | float) -> None\n\n"
           "Runs the board for `duration`, or until the core stops for good or meets a "
           "breakpoint.")
      .def("run_until", locked(&PyBoard::run_until), py::arg("predicate"), py::arg("timeout"),
           py::arg("step") = "1ms",
           "run_until(predicate: Callable[[], bool], timeout: str | float, step: str | float = "
           "\"1ms\") -> float\n\n"
           "Runs in steps of `step` until predicate() is true (looked at first, then after each "
           "step) and returns the time it was seen true; TimeoutError after `timeout`.")
      .def_property_readonly("now", locked(&PyBoard::now), "Simulated time in seconds.")
      .def_property_readonly(
          "stopped", locked(&PyBoard::stopped),
          "None while the core runs; \"breakpoint\" when the last run stopped at one (pc at it; "
          "the next run continues past it); else why the core stopped (\"lockup\", ...).")
      .def_property_readonly("cycles", locked(&PyBoard::cycles),
                             "Core clock cycles since the board was built, sleep included.")
      .def_property_readonly("instructions", locked(&PyBoard::instructions),
                             "Instructions the core has executed.")
      .def_property_readonly("core_clock_hz", locked(&PyBoard::core_clock_hz),
                             "The core's clock (HCLK) now, in Hz.")
      .def("reset", locked(&PyBoard::reset),
           "reset() -> None\n\n"
           "Resets the chip, the images loaded again; time, the board, the history and the "
           "breakpoints go on.")
      .def("uart_send", locked(&PyBoard::uart_send), py::arg("data"), py::arg("at") = py::none(),
           py::arg("marks") = py::none(),
           "uart_send(data: bytes, at: str | float | None = None, marks: str | None = None) -> "
           "None\n\n"
           "The serial peer sends `data` from `at` (absolute; default now), frame after frame. "
           "marks: a str of one character per byte, - (as is), f (framing error), n (noise) or "
           "b (break).")
      .def("uart_out", locked(&PyBoard::uart_out), py::arg("since") = py::none(),
           "uart_out(since: str | float | None = None) -> list[tuple[float, int]]\n\n"
           "[(time, byte)] the firmware has sent, timed at each start bit: since reset, or the "
           "frames starting at or after `since`.")
      .def("wait_uart", locked(&PyBoard::wait_uart), py::arg("data"), py::arg("timeout"),
           "wait_uart(data: bytes, timeout: str | float) -> float\n\n"
           "Runs until the firmware has sent `data` in a row (frames starting from now on) and "
           "returns the start of its first byte; TimeoutError after `timeout`.")
      .def("wait_edge", locked(&PyBoard::wait_edge), py::arg("signal"),
           py::arg("level") = py::none(), py::arg("timeout"),
           "wait_edge(signal: str, level: str | int | None = None, *, timeout: str | float) -> "
           "float\n\n"
           "Runs until `signal` changes (to `level`, \"0\", \"1\" or \"z\", when given) and "
           "returns the time of the change; TimeoutError after `timeout`.")
      .def("wait_event", locked(&PyBoard::wait_event), py::arg("type"), py::arg("timeout"),
           "wait_event(type: str, timeout: str | float, **fields) -> float\n\n"
           "Runs until an event of `type` (\"gate\", \"uart_out\", ... as in events()) whose "
           "fields have the values given as keywords (wait_event(\"gate\", \"1s\", gate=3, "
           "high=True)) and returns its time; TimeoutError after `timeout`.")
      .def("hold_pin", locked(&PyBoard::hold_pin), py::arg("label"), py::arg("level"),
           py::arg("at") = py::none(), py::arg("until") = py::none(),
           "hold_pin(label: str, level: str, at: str | float | None = None, until: str | float | "
           "None = None) -> None\n\n"
           "An input switch of the board, by label or pin (on the output board LED_1__3_ or PC13, "
           "LED_2__4_ or PC14), goes \"low\" (to ground) or "
           "\"open\" at `at` (default now) and back at `until`, as --pin does.")
      .def("edges", locked(&PyBoard::edges), py::arg("signal"), py::arg("since") = py::none(),
           "edges(signal: str, since: str | float | None = None) -> list[tuple[float, str]]\n\n"
           "[(time, value)] of a VCD signal, value \"0\", \"1\" or \"z\": its level at reset, then "
           "every change; with `since`, only the changes at or after it.")
      .def("level", locked(&PyBoard::level), py::arg("signal"),
           "level(signal: str) -> str\n\n"
           "The signal's value now.")
      .def("peek", locked(&PyBoard::peek), py::arg("symbol_or_address"),
           py::arg("size") = py::none(),
           "peek(symbol_or_address: str | int, size: int | None = None) -> int\n\n"
           "Memory or registers as a little-endian int: a device register by name (\"TIM6.SR\", "
           "a word), a symbol in its own size, 4 bytes at an address, or `size` bytes.")
      .def("poke", locked(&PyBoard::poke), py::arg("symbol_or_address"), py::arg("value"),
           py::arg("size") = py::none(),
           "poke(symbol_or_address: str | int, value: int, size: int | None = None) -> None\n\n"
           "Writes `value` little-endian where peek reads: flash and SRAM take the bytes, a "
           "device register (\"GPIOC.BSRR\") a real write with its effects.")
      .def("registers", locked(&PyBoard::registers),
           "registers() -> dict[str, int]\n\n"
           "The core's registers as a dict: r0-r12, sp, lr, pc, xpsr, msp, psp, primask, "
           "control.")
      .def("break_at", locked(&PyBoard::break_at), py::arg("symbol_or_address"),
           "break_at(symbol_or_address: str | int) -> int\n\n"
           "Later runs stop before the instruction at a function (by name) or address executes: "
           "stopped is \"breakpoint\", pc is there. Returns the address.")
      .def("clear_breaks", locked(&PyBoard::clear_breaks),
           "clear_breaks() -> None\n\n"
           "Removes every breakpoint.")
      .def("events", locked(&PyBoard::events), py::arg("since") = py::none(),
           py::arg("types") = py::none(),
           "events(since: str | float | None = None, types: str | list[str] | None = None) -> "
           "list[dict]\n\n"
           "The event log's objects as dicts: since reset, or those at or after `since`; only "
           "of `types` (a type or a list of them, \"gate\", \"uart_out\", ...) when given.")
      .def("semihost_output", locked(&PyBoard::semihost_output),
           "semihost_output() -> str\n\n"
           "The text the program wrote through semihosting (Board(..., semihosting=True)).")
      .def_property_readonly("retained", locked(&PyBoard::retained),
                             "Records the board keeps (events, edges, serial bytes); bounded "
                             "unless history=\"all\".")
      .def("write_vcd", locked(&PyBoard::write_vcd), py::arg("path"),
           "write_vcd(path: str | os.PathLike) -> None\n\n"
           "Records every signal to a VCD file from now on; the file is whole after each run. "
           "ValueError for a path that is one of the board's images or its open trace.")
      .def("snapshot", locked(&PyBoard::snapshot),
           "snapshot() -> bytes\n\n"
           "The whole board's state now as bytes (picklable; Board.restore builds a board from "
           "it). The record (edges, events, bytes sent) stays with this board.")
      .def_static("restore", &PyBoard::restore, py::arg("state"), py::arg("starter"),
                  py::arg("firmware") = py::none(), py::arg("board") = py::none(), py::kw_only(),
                  py::arg("history") = "all", py::arg("profile") = true, py::arg("jit") = true,
                  "Board.restore(state: bytes, starter, firmware=None, board=None, *, "
                  "history=\"all\", profile=True, jit=True) -> Board\n\n"
                  "A board in the state `state` (from snapshot()), running the same images "
                  "(starter and firmware, or one combined image) and board file; its record "
                  "starts at the state's time; history, profile and jit as for Board(). "
                  "ValueError naming the reason for bytes that are "
                  "no state or were taken with other images or board.")
      .def("fork", locked(&PyBoard::fork),
           "fork() -> Board\n\n"
           "An independent copy of this board, in its state now and with its record so far; "
           "each goes on on its own.")
      .def("profile", locked(&PyBoard::profile),
           "profile() -> dict\n\n"
           "The profile since reset as a dict: total_cycles, cpu_load, exceptions (count, "
           "latency_cycles and duration_cycles min/mean/max, preempted), stack, functions. "
           "ValueError on a board made with profile=False.")
      .def("write_coverage", locked(&PyBoard::write_coverage), py::arg("path"),
           "write_coverage(path: str | os.PathLike) -> None\n\n"
           "Writes the lines, functions and branches run since reset as an lcov tracefile. "
           "ValueError on a board made with profile=False.")
      .def("__repr__", locked(&PyBoard::repr));
}
