// VCD waveform writer.
#include "trace/vcd.h"

#include <charconv>
#include <vector>

#include "trace/out_file.h"

namespace sim::trace {
namespace {

char level_char(Level v) {
  switch (v) {
    case Level::Low:
      return '0';
    case Level::High:
      return '1';
    case Level::Z:
      break;
  }
  return 'z';
}

}  // namespace

struct VcdWriter::State {
  explicit State(const std::string& path) : out(path) {}
  OutFile out;
  std::vector<std::string> ids;  // by SignalId; wires added after the header are not recorded
  std::uint64_t last_ns = 0;
  bool open = true;

  void stamp(std::uint64_t ns) {
    if (ns <= last_ns) return;  // same nanosecond (or a stray earlier time): one timestamp
    last_ns = ns;
    char buf[24];
    buf[0] = '#';
    char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, ns).ptr;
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

VcdWriter::VcdWriter(const std::string& path, Signals& signals, Time start, std::string_view scope)
    : state_(std::make_shared<State>(path)) {
  State& s = *state_;
  s.out.write("$version boardsim $end\n$timescale 1 ns $end\n$scope module ");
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
  s.last_ns = to_ns(start);
  s.out.put('#');
  s.out.write(std::to_string(s.last_ns));
  s.out.write("\n$dumpvars\n");
  for (SignalId id = 0; id < signals.size(); ++id) s.value(id, signals.value(id));
  s.out.write("$end\n");

  signals.subscribe([st = std::weak_ptr<State>(state_)](SignalId id, Level v, Time t) {
    const auto s = st.lock();
    if (!s || !s->open || id >= s->ids.size()) return;
    s->stamp(to_ns(t));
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
  const std::uint64_t ns = to_ns(end);
  s.stamp(ns);
  s.out.close();
}

}  // namespace sim::trace
