// The boardsim Python module: the whole simulated board for pytest, times in seconds.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "board/machine.h"
#include "session/session.h"
#include "session/times.h"
#include "soc/state.h"
#include "soc/text.h"
#include "trace/events.h"
#include "trace/vcd.h"

namespace py = pybind11;

namespace {

using sim::Level;
using sim::Time;

// Simulated time between looks for Ctrl-C (about 4 ms of wall time).
constexpr Time kSlice = 50 * sim::kTicksPerMs;
// A float that came from `now` may come back a few ticks below it; closer than this is now.
constexpr Time kRounding = sim::kTicksPerUs / 1000;
constexpr std::size_t kMaxPeekBytes = 4 * sim::kMaxPeekWords;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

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
      raise(PyExc_ValueError, what + ": " + e.what());
    }
  }
  if (py::isinstance<py::bool_>(v) || !py::hasattr(v, "__float__"))
    raise(PyExc_TypeError,
          what + ": expected a time such as \"500ms\" or seconds as a number, got " + type_name(v));
  try {
    return sim::time_from_seconds(py::float_(py::reinterpret_borrow<py::object>(v)));
  } catch (const sim::ParseError& e) {
    raise(PyExc_ValueError, what + ": " + std::string(py::repr(v)) + " seconds is " + e.what());
  }
}

// Bytes from anything bytes() takes apart from text: bytes, bytearray, a list of ints.
std::string to_bytes(const py::handle& v, const std::string& what) {
  if (py::isinstance<py::str>(v))
    raise(PyExc_TypeError, what + ": expected bytes, got str (write b\"...\")");
  PyObject* b = PyBytes_FromObject(v.ptr());
  if (b == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(b);
}

sim::RxMark to_mark(char c, std::size_t index) {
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
  raise(PyExc_ValueError, "uart_send: marks[" + std::to_string(index) + "] is '" +
                              std::string(1, c) +
                              "'; use - (as is), f (framing error), n (noise) or b (break)");
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t kShown = 32;
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i > 0) s += ' ';
    s += buf;
  }
  if (bytes.size() > kShown) s += " ...";
  return s.empty() ? "nothing" : s;
}

sim::SessionConfig make_config(const std::filesystem::path& starter,
                               const std::filesystem::path& firmware, const py::object& seed,
                               const std::optional<std::string>& fault,
                               const std::optional<std::filesystem::path>& board) {
  sim::SessionConfig cfg;
  cfg.images = {starter.string(), firmware.string()};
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
  if (board) cfg.board_file = board->string();
  return cfg;
}

sim::Session* make_session(sim::SessionConfig cfg) {
  try {
    return new sim::Session(std::move(cfg));
  } catch (const sim::SessionError& e) {
    raise(PyExc_ValueError,
          (e.input() == sim::SessionError::Input::Board ? "Board: " : "") + std::string(e.what()));
  }
}

// Every signal's level when a board's history starts and each change after it. A fork takes
// a copy and goes on recording on its own machine.
struct History {
  struct Edge {
    Time t;
    Level v;
  };
  Time start = 0;
  std::vector<Level> initial;
  std::vector<std::vector<Edge>> edges;
};

// What a board has recorded: every signal's edges, the events, the bytes sent before this
// board's machine took over (a fork's share of its parent's).
struct Record {
  History history;
  std::vector<sim::BoardEvent> events;
  std::vector<std::pair<Time, std::uint8_t>> uart_before;
};

// The board behind Board: the Machine, every signal's levels since its history began, every
// event.
class PyBoard {
 public:
  PyBoard(const std::filesystem::path& starter, const std::filesystem::path& firmware,
          const py::object& seed, const std::optional<std::string>& fault,
          const std::optional<std::filesystem::path>& board)
      : PyBoard(std::unique_ptr<sim::Session>(
                    make_session(make_config(starter, firmware, seed, fault, board))),
                std::nullopt) {}

  // A board from a snapshot: its history starts at the state's time.
  static std::unique_ptr<PyBoard> restore(const py::handle& state,
                                          const std::filesystem::path& starter,
                                          const std::filesystem::path& firmware,
                                          const std::optional<std::filesystem::path>& board) {
    if (!py::isinstance<py::bytes>(state) && !py::isinstance<py::bytearray>(state) &&
        !py::isinstance<py::memoryview>(state))
      raise(PyExc_TypeError,
            "restore: state must be bytes from snapshot(), got " + type_name(state));
    const std::string bytes = to_bytes(state, "restore");
    std::unique_ptr<sim::Session> s(
        make_session(make_config(starter, firmware, py::none(), std::nullopt, board)));
    try {
      s->restore({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    } catch (const sim::StateError& e) {
      raise(PyExc_ValueError, std::string("restore: ") + e.what());
    }
    return std::unique_ptr<PyBoard>(new PyBoard(std::move(s), std::nullopt));
  }

  py::bytes snapshot() const {
    std::vector<std::uint8_t> state;
    try {
      state = session_->snapshot();
    } catch (const sim::StateError& e) {
      raise(PyExc_RuntimeError, std::string("snapshot: ") + e.what());
    }
    return py::bytes(reinterpret_cast<const char*>(state.data()), state.size());
  }

  // Another board in this one's state, with a copy of its record; each runs on its own.
  std::unique_ptr<PyBoard> fork() const {
    const std::vector<std::uint8_t> state = session_->snapshot();
    std::unique_ptr<sim::Session> s(make_session(session_->config()));
    s->restore(state);
    Record r{history_, events_, uart_before_};
    const auto& own = m_->uart_out();
    r.uart_before.insert(r.uart_before.end(), own.begin(), own.end());
    return std::unique_ptr<PyBoard>(new PyBoard(std::move(s), std::move(r)));
  }

  ~PyBoard() {
    if (vcd_) {
      try {
        vcd_->finish(m_->now());
      } catch (const std::exception&) {  // nowhere to report it from a destructor
      }
    }
  }
  PyBoard(const PyBoard&) = delete;
  PyBoard& operator=(const PyBoard&) = delete;

  void run_for(const py::handle& duration) {
    const Time d = to_time(duration, "run_for");
    if (d >= sim::kNever - m_->now())
      raise(PyExc_ValueError, "run_for: runs past the end of the clock");
    run_to(m_->now() + d, [] { return false; });
  }

  double now() const { return sim::to_seconds(m_->now()); }

  py::object stopped() const {
    if (!m_->stopped()) return py::none();
    return py::str(m_->stats().stop);
  }

  void uart_send(const py::handle& data, const py::handle& at, const py::handle& marks) {
    const std::string bytes = to_bytes(data, "uart_send");
    const Time when = at.is_none() ? m_->now() : point(at, "uart_send: at");
    std::string mark_text(bytes.size(), '-');
    if (!marks.is_none()) {
      if (!py::isinstance<py::str>(marks))
        raise(PyExc_TypeError,
              "uart_send: marks must be a str of f/n/b/- per byte, got " + type_name(marks));
      mark_text = marks.cast<std::string>();
      if (mark_text.size() != bytes.size())
        raise(PyExc_ValueError, "uart_send: " + std::to_string(mark_text.size()) + " marks for " +
                                    std::to_string(bytes.size()) + " bytes (one f/n/b/- per byte)");
    }
    std::vector<sim::RxMark> ms;
    for (std::size_t i = 0; i < mark_text.size(); ++i) ms.push_back(to_mark(mark_text[i], i));
    for (std::size_t i = 0; i < bytes.size(); ++i)
      m_->uart_send(when, static_cast<std::uint8_t>(bytes[i]), ms[i]);
  }

  py::list uart_out() const {
    py::list out;
    for (const auto& [t, b] : uart_before_) out.append(py::make_tuple(sim::to_seconds(t), b));
    for (const auto& [t, b] : m_->uart_out()) out.append(py::make_tuple(sim::to_seconds(t), b));
    return out;
  }

  // Runs until the firmware has sent `data` in a row, counting frames that start from now on;
  // returns the start of the first byte of it.
  double wait_uart(const py::handle& data, const py::handle& timeout) {
    const std::string want = to_bytes(data, "wait_uart");
    if (want.empty()) raise(PyExc_ValueError, "wait_uart: data is empty");
    const Time start = m_->now();
    const Time limit = to_time(timeout, "wait_uart: timeout");
    const Time deadline = limit >= sim::kNever - start ? sim::kNever - 1 : start + limit;
    const auto& out = m_->uart_out();
    std::size_t from = out.size();  // frames decoded before the call began before it too
    std::optional<std::size_t> found;
    const auto match = [&] {
      while (from < out.size() && out[from].first < start) ++from;  // in flight at the call
      for (std::size_t i = from; i + want.size() <= out.size(); ++i) {
        if (std::equal(
                want.begin(), want.end(), out.begin() + static_cast<std::ptrdiff_t>(i),
                [](char w, const auto& o) { return static_cast<std::uint8_t>(w) == o.second; })) {
          found = i;
          return true;
        }
      }
      return false;
    };
    waiting_uart_ = true;
    try {
      run_to(deadline, match);
    } catch (...) {
      waiting_uart_ = false;
      throw;
    }
    waiting_uart_ = false;
    if (found) return sim::to_seconds(out[*found].first);

    std::vector<std::uint8_t> sent;
    for (std::size_t i = from; i < out.size(); ++i) sent.push_back(out[i].second);
    std::string msg = "wait_uart: " + hex_bytes({want.begin(), want.end()}) + " not sent between " +
                      sim::format_seconds(start) + " and " + sim::format_seconds(m_->now()) +
                      "; the firmware sent " + hex_bytes(sent);
    if (m_->stopped()) msg += "; the core stopped (" + m_->stats().stop + ")";
    raise(PyExc_TimeoutError, msg);
  }

  void hold_pin(const std::string& label, const std::string& level, const py::handle& at,
                const py::handle& until) {
    if (level != "low" && level != "open")
      raise(PyExc_ValueError, "hold_pin: level '" + level + "' is neither \"low\" nor \"open\"");
    const bool low = level == "low";
    const Time from = at.is_none() ? m_->now() : point(at, "hold_pin: at");
    std::optional<Time> to;
    if (!until.is_none()) {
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

  py::list edges(const std::string& name) const {
    const sim::SignalId id = signal(name);
    py::list out;  // the level where the history starts first
    out.append(py::make_tuple(sim::to_seconds(history_.start),
                              std::string(1, level_char(history_.initial.at(id)))));
    for (const auto& e : history_.edges.at(id))
      out.append(py::make_tuple(sim::to_seconds(e.t), std::string(1, level_char(e.v))));
    return out;
  }

  std::string level(const std::string& name) const {
    return std::string(1, level_char(m_->signals().value(signal(name))));
  }

  py::int_ peek(const py::handle& where, const py::handle& size_arg) {
    std::uint32_t address = 0;
    std::size_t size = 4;
    std::string what;
    if (py::isinstance<py::str>(where)) {
      const std::string name = where.cast<std::string>();
      const auto s = session_->symbol(name);
      if (!s) raise(PyExc_KeyError, "peek: no symbol '" + name + "' in the images");
      address = s->value;
      size = s->size;
      what = "symbol '" + name + "'";
      if (size == 0 && size_arg.is_none())
        raise(PyExc_ValueError, "peek: " + what + " has no size in the symbol table; give size=");
    } else if (py::isinstance<py::int_>(where) && !py::isinstance<py::bool_>(where)) {
      const auto a = py::reinterpret_borrow<py::int_>(where);
      if (a < py::int_(0) || a > py::int_(0xFFFF'FFFFu))
        raise(PyExc_ValueError, "peek: address " + std::string(py::repr(where)) + " is not 32-bit");
      address = a.cast<std::uint32_t>();
      what = "address";
    } else {
      raise(PyExc_TypeError, "peek: expected a symbol name or an address, got " + type_name(where));
    }
    if (!size_arg.is_none()) {
      if (!py::isinstance<py::int_>(size_arg) || py::isinstance<py::bool_>(size_arg))
        raise(PyExc_TypeError, "peek: size must be an int, got " + type_name(size_arg));
      const auto n = py::reinterpret_borrow<py::int_>(size_arg);
      if (n < py::int_(1) || n > py::int_(kMaxPeekBytes))
        raise(PyExc_ValueError, "peek: size " + std::string(py::repr(size_arg)) +
                                    " is not from 1 to " + std::to_string(kMaxPeekBytes) +
                                    " bytes");
      size = n.cast<std::size_t>();
    }
    if (std::uint64_t{address} + size > 0x1'0000'0000ull)
      raise(PyExc_ValueError,
            "peek: " + std::to_string(size) + " bytes run past the end of memory");

    // Whole words, each read once (a register read has its side effects, as from the core).
    std::string bytes;
    const std::uint64_t end = std::uint64_t{address} + size;
    for (std::uint64_t w = address & ~3u; w < end; w += 4) {
      const auto v = m_->peek32(static_cast<std::uint32_t>(w));
      if (!v) {
        raise(PyExc_ValueError, "peek: nothing is mapped at " +
                                    sim::hex(static_cast<std::uint32_t>(w)) +
                                    (what == "address" ? "" : " (" + what + ")"));
      }
      for (std::uint64_t a = w; a < w + 4; ++a)
        if (a >= address && a < end) bytes.push_back(static_cast<char>(*v >> (8 * (a - w))));
    }
    return py::int_(
        py::module_::import("builtins").attr("int").attr("from_bytes")(py::bytes(bytes), "little"));
  }

  py::list events() const {
    std::string json = "[";
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (i > 0) json += ',';
      json += sim::trace::event_json(events_[i]);
    }
    json += ']';
    return py::module_::import("json").attr("loads")(json);
  }

  void write_vcd(const std::filesystem::path& path) {
    try {
      if (vcd_) vcd_->finish(m_->now());
      vcd_.reset();
      vcd_ = std::make_unique<sim::trace::VcdWriter>(path.string(), m_->signals(), m_->now());
    } catch (const std::runtime_error& e) {
      raise(PyExc_OSError, std::string("write_vcd: ") + e.what());
    }
  }

  std::string repr() const {
    std::string s = "<boardsim.Board at " + sim::format_seconds(m_->now());
    if (m_->stopped()) s += ", stopped: " + m_->stats().stop;
    return s + ">";
  }

 private:
  // An absolute time for something to happen: now or later.
  Time point(const py::handle& v, const std::string& what) const {
    const Time t = to_time(v, what);
    const Time now = m_->now();
    if (t >= now) return t;
    if (now - t <= kRounding) return now;
    raise(PyExc_ValueError, what + " " + sim::format_seconds(t) + " has passed (now " +
                                sim::format_seconds(now) + ")");
  }

  sim::SignalId signal(const std::string& name) const {
    if (const auto id = m_->signals().find(name)) return *id;
    std::string known;
    for (sim::SignalId id = 0; id < m_->signals().size(); ++id)
      known += (id > 0 ? ", " : "") + m_->signals().name(id);
    raise(PyExc_KeyError, "no signal '" + name + "'; the signals are " + known);
  }

  // Runs to `end` in slices, without the GIL, looking for Ctrl-C between them; stops early when
  // `done` holds after a slice or the core has stopped. The VCD on disk is whole up to the end.
  template <class Done>
  void run_to(Time end, Done done) {
    while (!m_->stopped() && m_->now() < end) {
      const Time until = std::min(end, m_->now() + kSlice);
      {
        py::gil_scoped_release free;
        m_->run_until(until);
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (done()) break;
    }
    if (vcd_) {
      try {
        vcd_->flush(m_->now());
      } catch (const std::runtime_error& e) {
        raise(PyExc_OSError, std::string("VCD: ") + e.what());
      }
    }
  }

  // Records from now on, after `record` when given (a fork's), else from an empty one
  // starting at the machine's levels now.
  PyBoard(std::unique_ptr<sim::Session> session, std::optional<Record> record)
      : session_(std::move(session)), m_(&session_->machine()) {
    sim::Signals& sig = m_->signals();
    if (record) {
      history_ = std::move(record->history);
      events_ = std::move(record->events);
      uart_before_ = std::move(record->uart_before);
    } else {
      history_.start = m_->now();
      for (sim::SignalId id = 0; id < sig.size(); ++id) history_.initial.push_back(sig.value(id));
      history_.edges.resize(sig.size());
    }
    sig.subscribe([this](sim::SignalId id, Level v, Time t) {
      if (id < history_.edges.size()) history_.edges[id].push_back({t, v});
    });
    m_->on_event([this](const sim::BoardEvent& e) {
      events_.push_back(e);
      if (waiting_uart_ && std::holds_alternative<sim::UartOutEvent>(e)) m_->pause();
    });
  }

  std::unique_ptr<sim::Session> session_;
  sim::Machine* m_;  // the session's
  History history_;  // every signal from the history's start on
  std::vector<sim::BoardEvent> events_;
  std::vector<std::pair<Time, std::uint8_t>> uart_before_;  // sent before m_ took over
  std::unique_ptr<sim::trace::VcdWriter> vcd_;
  bool waiting_uart_ = false;  // every decoded byte pauses the run so wait_uart can look
};

}  // namespace

PYBIND11_MODULE(boardsim, m) {
  m.doc() =
      "The simulated output board: the chip running the flashed ELF images, the board around it "
      "and a serial peer. Times passed in are \"500ms\"-style text or seconds; times returned are "
      "seconds.";

  py::class_<PyBoard>(m, "Board")
      .def(py::init<const std::filesystem::path&, const std::filesystem::path&, const py::object&,
                    const std::optional<std::string>&,
                    const std::optional<std::filesystem::path>&>(),
           py::arg("starter"), py::arg("firmware"), py::kw_only(), py::arg("seed") = py::none(),
           py::arg("fault") = py::none(), py::arg("board") = py::none(),
           "The board at reset, booting `starter` into `firmware`. seed: SRAM filled with "
           "pseudo-random bytes; fault: \"pll-no-lock\" or \"pll-running[:MUL]\"; board: a board "
           "file (JSON, docs/board-file.md) instead of the output board. ValueError for an image "
           "or a board file that cannot be loaded.")
      .def("run_for", &PyBoard::run_for, py::arg("duration"),
           "Runs the board for `duration`, or until the core stops for good.")
      .def_property_readonly("now", &PyBoard::now, "Simulated time in seconds.")
      .def_property_readonly("stopped", &PyBoard::stopped,
                             "None while the core runs; else why it stopped (\"lockup\", ...).")
      .def("uart_send", &PyBoard::uart_send, py::arg("data"), py::arg("at") = py::none(),
           py::arg("marks") = py::none(),
           "The serial peer sends `data` from `at` (absolute; default now), frame after frame. "
           "marks: one of f (framing error), n (noise), b (break) or - per byte.")
      .def("uart_out", &PyBoard::uart_out,
           "[(time, byte)] the firmware has sent, timed at each start bit.")
      .def("wait_uart", &PyBoard::wait_uart, py::arg("data"), py::arg("timeout"),
           "Runs until the firmware has sent `data` in a row (frames starting from now on) and "
           "returns the start of its first byte; TimeoutError after `timeout`.")
      .def("hold_pin", &PyBoard::hold_pin, py::arg("label"), py::arg("level"),
           py::arg("at") = py::none(), py::arg("until") = py::none(),
           "An input switch of the board, by label or pin (on the output board LED_1__3_ or PC13, "
           "LED_2__4_ or PC14), goes \"low\" (to ground) or "
           "\"open\" at `at` (default now) and back at `until`, as --pin does.")
      .def("edges", &PyBoard::edges, py::arg("signal"),
           "[(time, value)] of a VCD signal, value \"0\", \"1\" or \"z\": its level at reset, then "
           "every change.")
      .def("level", &PyBoard::level, py::arg("signal"), "The signal's value now.")
      .def("peek", &PyBoard::peek, py::arg("symbol_or_address"), py::arg("size") = py::none(),
           "Memory or registers as a little-endian int: a symbol's own size, 4 bytes at an "
           "address, or `size` bytes.")
      .def("events", &PyBoard::events, "Every event since reset, as the event log writes them.")
      .def("write_vcd", &PyBoard::write_vcd, py::arg("path"),
           "Records every signal to a VCD file from now on; the file is whole after each run.")
      .def("snapshot", &PyBoard::snapshot,
           "The whole board's state now as bytes (picklable; Board.restore builds a board from "
           "it). The record (edges, events, bytes sent) stays with this board.")
      .def_static("restore", &PyBoard::restore, py::arg("state"), py::arg("starter"),
                  py::arg("firmware"), py::arg("board") = py::none(),
                  "A board in the state `state` (from snapshot()), running the same images and "
                  "board file; its record starts at the state's time. ValueError naming the "
                  "reason for bytes that are no state or were taken with other images or board.")
      .def("fork", &PyBoard::fork,
           "An independent copy of this board, in its state now and with its record so far; "
           "each goes on on its own.")
      .def("__repr__", &PyBoard::repr);
}
