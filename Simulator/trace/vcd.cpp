// VCD waveform writer.
#include "trace/vcd.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "trace/out_file.h"

namespace sim::trace {

// The VCD header's name of a time unit.
const char* unit_name(unsigned unit_ns) {
  switch (unit_ns) {
    case 1:
      return "1 ns";
    case 10:
      return "10 ns";
    case 100:
      return "100 ns";
    case 1000:
      return "1 us";
  }
  throw std::invalid_argument("VCD timescale of " + std::to_string(unit_ns) +
                              " ns: use 1, 10, 100 or 1000");
}

struct VcdWriter::State {
  State(const std::string& path, unsigned unit) : out(path), unit_ns(unit) {}
  OutFile out;
  unsigned unit_ns;
  std::vector<std::string> ids;  // by SignalId; wires added after the header are not recorded
  std::uint64_t last = 0;        // the last timestamp written, in units
  bool open = true;

  // Time in the file's units.
  std::uint64_t units(Time t) const { return to_ns(t) / unit_ns; }
  void stamp(std::uint64_t u) {
    if (u <= last) return;  // same unit (or a stray earlier time): one timestamp
    last = u;
    char buf[24];
    buf[0] = '#';
    char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, u).ptr;
    *end++ = '\n';
    out.write(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  void value(SignalId id, Level v) {
    out.put(level_char(v));
    out.write(ids[id]);
    out.put('\n');
  }
};

std::string VcdWriter::identifier(std::size_t n) {
  std::string s;
  do {
    s.push_back(static_cast<char>('!' + n % 94));
    n /= 94;
  } while (n != 0);
  return s;
}

VcdWriter::VcdWriter(const std::string& path, Signals& signals, Time start, std::string_view scope,
                     unsigned unit_ns) {
  const char* unit = unit_name(unit_ns);  // before the file is created
  state_ = std::make_shared<State>(path, unit_ns);
  State& s = *state_;
  s.out.write("$version boardsim $end\n$timescale ");
  s.out.write(unit);
  s.out.write(" $end\n$scope module ");
  s.out.write(scope);
  s.out.write(" $end\n");
  for (SignalId id = 0; id < signals.size(); ++id) {
    s.ids.push_back(identifier(id));
    s.out.write("$var wire 1 ");
    s.out.write(s.ids.back());
    s.out.put(' ');
    s.out.write(signals.name(id));
    s.out.write(" $end\n");
  }
  s.out.write("$upscope $end\n$enddefinitions $end\n");
  s.last = s.units(start);
  s.out.put('#');
  s.out.write(std::to_string(s.last));
  s.out.write("\n$dumpvars\n");
  for (SignalId id = 0; id < signals.size(); ++id) s.value(id, signals.value(id));
  s.out.write("$end\n");

  signals.subscribe([st = std::weak_ptr<State>(state_)](SignalId id, Level v, Time t) {
    const auto s = st.lock();
    if (!s || !s->open || id >= s->ids.size()) return;
    s->stamp(s->units(t));
    s->value(id, v);
  });
}

VcdWriter::~VcdWriter() = default;

void VcdWriter::flush(Time now) {
  State& s = *state_;
  if (!s.open) return;
  s.stamp(to_ns(now));
  s.out.flush();
}

void VcdWriter::finish(Time end) {
  State& s = *state_;
  if (!s.open) return;
  s.open = false;
  // A final timestamp so the last levels show up to the end of the run.
  s.stamp(s.units(end));
  s.out.close();
}

}  // namespace sim::trace
