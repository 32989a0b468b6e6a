// Resolves a profile's addresses to functions, files and lines, and writes it out.
#include "trace/profile_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>

#include "cpu/exceptions.h"
#include "cpu/thumb_fields.h"
#include "soc/text.h"

namespace sim::trace {

namespace {

// Turns a profiler's raw per-address counts into per-function figures and renders them as
// callgrind, JSON, a trace-event timeline, lcov and a short summary. The constructor does the
// resolving: it flushes the profiler, copies its costs, builds a sorted list of function starts,
// then credits cycles, calls, exceptions and stack use. The renderers are const and share that
// result, but some also read call edges, sleep and idle cycles or spans from the profiler through
// a kept reference. The profiler must therefore outlive the report and not run on in between, or
// the two sources would disagree.
std::string hex_addr(std::uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08" PRIx32, a);
  return b;
}

std::string fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// Microseconds of simulated time, to the picosecond.
std::string micros(Time t) {
  const Time ps_per_tick_den = kTicksPerSecond / 1'000'000;  // ticks per µs
  const Time whole = t / ps_per_tick_den, rest = t % ps_per_tick_den;
  char b[48];
  // The rest is scaled before dividing, so all stays in integers: a quarter of a microsecond
  // prints as .250000. The zero padding matters, since one thousandth must read .001000 and not
  // .1000.
  std::snprintf(b, sizeof b, "%" PRIu64 ".%06" PRIu64, whole, rest * 1'000'000 / ps_per_tick_den);
  return b;
}

// Reads the low byte first, so bytes FE D1 give 0xD1FE. Images are tried in order and the first
// matching segment wins; nullopt means that none matched.
std::optional<std::uint16_t> halfword(std::span<const ElfImage> images, std::uint32_t addr) {
  for (const ElfImage& img : images)
    for (const ElfSegment& s : img.segments)
      if (addr >= s.addr && addr + 2 <= s.addr + s.bytes.size())
        return static_cast<std::uint16_t>(s.bytes[addr - s.addr] | s.bytes[addr - s.addr + 1] << 8);
  return std::nullopt;
}

// Matches the 16-bit Thumb conditional branch. Conditions 14 and 15 are excluded because those
// encodings are an undefined instruction and a supervisor call: 0xD1FE matches, 0xDF00 does not.
bool is_conditional_branch(std::uint16_t op) {
  return (op >> 12) == 0xD && ((op >> 8) & 0xF) < 14;
}

// The conditional branches of the code from start to end, decoded from the start on. The words
// that literal loads name (a pool after the code, only ever loaded from before it) are skipped;
// so is a case table, the data after a call to the compiler's __gnu_thumb1_case_* helpers, up to
// the next address with a line row (the next case's code).
void find_branches(std::span<const ElfImage> images, std::uint32_t start, std::uint32_t end,
                   const std::set<std::uint32_t>& case_helpers, const std::set<std::uint32_t>& rows,
                   std::set<std::uint32_t>& out) {
  std::set<std::uint32_t> literals;
  for (std::uint32_t a = start; a + 2 <= end;) {
    if (literals.count(a)) {
      a += 4;
      continue;
    }
    const auto op = halfword(images, a);
    if (!op) return;
    if (is_conditional_branch(*op)) out.insert(a);
    if ((*op >> 11) == 0x09) literals.insert(thumb::pc_relative(a + 4, *op));  // LDR (literal)
    if ((*op >> 11) < 0x1D) {
      a += 2;
      continue;
    }
    const auto op2 = halfword(images, a + 2);
    if ((*op >> 11) == 0x1E && op2 && (*op2 & 0xD000) == 0xD000 &&  // BL
        case_helpers.count(a + 4 + static_cast<std::uint32_t>(thumb::bl_offset(*op, *op2)))) {
      const auto next = rows.upper_bound(a + 4);
      if (next == rows.end()) return;
      a = *next;
      continue;
    }
    a += 4;
  }
}

}  // namespace

ProfileReport::ProfileReport(Profiler& p, std::uint64_t now, std::span<const ElfImage> images)
    : p_(p) {
  p.flush(now);
  for (const ElfImage& img : images) {
    tables_.push_back(read_line_table(img));
    image_paths_.push_back(img.path);
  }
  costs_ = p.costs();
  edges_ = p.edges(now);
  for (const auto& [a, c] : costs_) {
    total_cycles_ += c.cycles;
    total_instructions_ += c.count;
    if (const auto op = halfword(images, a); op && is_conditional_branch(*op)) branch_op_.insert(a);
  }
  const double total = static_cast<double>(total_cycles_);
  cpu_load_ =
      total > 0 ? 1.0 - static_cast<double>(p.sleep_cycles() + p.idle_cycles()) / total : 0.0;

  // Functions: the images' code symbols (the firmware's over the starter's at one address),
  // then the addresses that ran outside them, each from a call target, a handler or itself on.
  std::map<std::uint32_t, std::pair<std::string, std::uint32_t>> starts;  // start -> name, end
  for (const ElfImage& img : images)
    for (const auto& [name, s] : img.symbols) {
      if (!s.function) continue;
      const std::uint32_t start = s.value & ~1u;
      starts.emplace(start, std::pair{name, s.size ? start + s.size : 0u});
    }
  // by_symbol: only a symbol's range covers a (a call target or handler starts a function of
  // its own even inside code that ran before it without a symbol).
  auto covered = [&](std::uint32_t a, bool by_symbol) {
    auto it = starts.upper_bound(a);
    if (it == starts.begin()) return false;
    --it;
    if (it->first == a) return true;
    if (it->second.second == 0) return !by_symbol || !it->second.first.starts_with("0x");
    return a < it->second.second;
  };
  auto add_start = [&](std::uint32_t a, bool by_symbol) {
    if (!covered(a, by_symbol))
      starts.emplace(a, std::pair{a == 0xFFFFFFFFu ? std::string("(before the first instruction)")
                                                   : hex_addr(a),
                                  0u});
  };
  for (const ElfImage& img : images) add_start(img.entry & ~1u, true);
  for (const auto& [key, e] : edges_) add_start(key.second, true);
  for (const auto& [exc, s] : p.exceptions()) add_start(s.vector, true);
  for (const auto& [a, c] : costs_) add_start(a, false);
  for (const auto& [start, ne] : starts) {
    FunctionReport f;
    f.name = ne.first;
    f.start = start;
    const Line l = line_of(start);
    f.file = l.file;
    f.line = l.line;
    functions_.push_back(std::move(f));
    ends_.push_back(ne.second);
  }
  for (const auto& [a, c] : costs_) {
    const std::size_t i = function_of(a);
    if (i == functions_.size()) continue;
    functions_[i].self_cycles += c.cycles;
    functions_[i].self_instructions += c.count;
  }
  for (const auto& [key, e] : edges_) {
    const std::size_t from = function_of(key.first), to = function_of(key.second);
    if (to < functions_.size()) functions_[to].calls += e.count;
    if (from < functions_.size() && from != to) functions_[from].inclusive_cycles += e.cycles;
  }
  for (FunctionReport& f : functions_) f.inclusive_cycles += f.self_cycles;

  // Coverage lists every conditional branch of the functions with line information, reached or
  // not.
  std::set<std::uint32_t> case_helpers, rows;
  for (const ElfImage& img : images)
    for (const auto& [name, sym] : img.symbols)
      if (sym.function && name.starts_with("__gnu_thumb1_case_"))
        case_helpers.insert(sym.value & ~1u);
  for (const LineTable& t : tables_)
    for (const LineRow& r : t.rows)
      if (r.line) rows.insert(r.addr);
  for (std::size_t i = 0; i < functions_.size(); ++i)
    if (!functions_[i].file.empty() && ends_[i] > functions_[i].start)
      find_branches(images, functions_[i].start, ends_[i], case_helpers, rows, branch_op_);

  for (const auto& [exc, s] : p.exceptions()) {
    ExceptionReport r;
    r.number = exc;
    const std::size_t i = function_of(s.vector);
    r.name = i < functions_.size() ? functions_[i].name : "exception " + std::to_string(exc);
    if (i < functions_.size()) functions_[i].calls += s.count;
    r.count = s.count;
    if (s.count) {
      r.latency_min = s.latency_min, r.latency_max = s.latency_max;
      r.duration_min = s.duration_min, r.duration_max = s.duration_max;
      r.latency_mean = static_cast<double>(s.latency_sum) / static_cast<double>(s.count);
      r.duration_mean = static_cast<double>(s.duration_sum) / static_cast<double>(s.count);
    }
    r.preempted = s.preempted;
    exceptions_.push_back(std::move(r));
  }

  if (p.msp_lowest() != ~0u) stack_.msp_lowest = p.msp_lowest();
  if (p.psp_lowest() != ~0u) stack_.psp_lowest = p.psp_lowest();
  for (auto it = images.rbegin(); it != images.rend(); ++it) {
    const auto top = it->symbol("_estack"), size = it->symbol("_Min_Stack_Size");
    if (!top || !size) continue;
    stack_.msp_reserved_bytes = *size;
    if (stack_.msp_lowest && *stack_.msp_lowest <= *top)
      stack_.msp_used_bytes = *top - *stack_.msp_lowest;
    break;
  }
}

ProfileReport::Line ProfileReport::line_of(std::uint32_t addr) const {
  for (const LineTable& t : tables_)
    if (const LineRow* r = t.find(addr)) return {t.files[r->file], r->line};
  return {};
}

// Takes the last function starting at or below addr, then checks its end. With one spanning 0x100
// to 0x120 and the next at 0x200, address 0x130 falls in the gap and yields functions_.size(),
// which means no function and must not be used as an index.
std::size_t ProfileReport::function_of(std::uint32_t addr) const {
  auto it = std::upper_bound(functions_.begin(), functions_.end(), addr,
                             [](std::uint32_t a, const FunctionReport& f) { return a < f.start; });
  if (it == functions_.begin()) return functions_.size();
  const std::size_t i = static_cast<std::size_t>(it - functions_.begin()) - 1;
  return ends_[i] == 0 || addr < ends_[i] ? i : functions_.size();
}

std::string ProfileReport::callgrind(const std::string& command) const {
  std::string o;
  o += "# callgrind format\nversion: 1\ncreator: boardsim\npid: 1\ncmd: " + command + "\n";
  o += "positions: instr line\nevents: Cycles Instructions\n";
  o += "summary: " + std::to_string(total_cycles_) + " " + std::to_string(total_instructions_) +
       "\n\n";
  // Costs by function, then each function's calls.
  std::vector<std::vector<std::size_t>> by_function(functions_.size());
  for (std::size_t k = 0; k < costs_.size(); ++k) {
    const std::size_t i = function_of(costs_[k].first);
    if (i < functions_.size()) by_function[i].push_back(k);
  }
  struct Call {
    std::uint64_t count = 0, cycles = 0, instructions = 0;
  };
  // (caller, site, callee) -> totals
  std::map<std::tuple<std::size_t, std::uint32_t, std::size_t>, Call> calls;
  for (const auto& [key, e] : edges_) {
    Call& c = calls[{function_of(key.first), key.first, function_of(key.second)}];
    c.count += e.count, c.cycles += e.cycles, c.instructions += e.instructions;
  }
  auto file_name = [](const std::string& f) { return f.empty() ? std::string("???") : f; };
  const std::string ob = image_paths_.empty() ? std::string("???") : image_paths_.back();
  auto it = calls.begin();
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    const FunctionReport& f = functions_[i];
    const bool has_calls = it != calls.end() && std::get<0>(it->first) == i;
    if (by_function[i].empty() && !has_calls) continue;
    o += "ob=" + ob + "\nfl=" + file_name(f.file) + "\nfn=" + f.name + "\n";
    std::string file = file_name(f.file);
    for (std::size_t k : by_function[i]) {
      const auto& [a, c] = costs_[k];
      const Line l = line_of(a);
      if (file_name(l.file) != file) {
        file = file_name(l.file);
        o += "fi=" + file + "\n";
      }
      o += hex_addr(a) + " " + std::to_string(l.line) + " " + std::to_string(c.cycles) + " " +
           std::to_string(c.count) + "\n";
    }
    for (; it != calls.end() && std::get<0>(it->first) == i; ++it) {
      const auto& [key, c] = *it;
      const FunctionReport& callee = functions_[std::get<2>(key)];
      const std::uint32_t site = std::get<1>(key);
      const Line sl = line_of(site);
      if (file_name(sl.file) != file) {
        file = file_name(sl.file);
        o += "fi=" + file + "\n";
      }
      o += "cfi=" + file_name(callee.file) + "\ncfn=" + callee.name + "\n";
      o += "calls=" + std::to_string(c.count) + " " + hex_addr(callee.start) + " " +
           std::to_string(callee.line) + "\n";
      o += hex_addr(site) + " " + std::to_string(sl.line) + " " + std::to_string(c.cycles) + " " +
           std::to_string(c.instructions) + "\n";
    }
    o += "\n";
  }
  o +=
      "totals: " + std::to_string(total_cycles_) + " " + std::to_string(total_instructions_) + "\n";
  return o;
}

std::string ProfileReport::json() const {
  std::string o = "{\"total_cycles\": " + std::to_string(total_cycles_) +
                  ", \"total_instructions\": " + std::to_string(total_instructions_) +
                  ", \"cpu_load\": " + fixed(cpu_load_, 6) +
                  ", \"sleep_cycles\": " + std::to_string(p_.sleep_cycles()) +
                  ", \"idle_cycles\": " + std::to_string(p_.idle_cycles()) +
                  ",\n \"exceptions\": {";
  std::set<std::string> names;
  bool first = true;
  for (const ExceptionReport& e : exceptions_) {
    std::string key = e.name;
    // Object keys must differ: when a second exception shares a handler, its key gains the number,
    // as in "Shared_Handler (17)".
    if (!names.insert(key).second) key += " (" + std::to_string(e.number) + ")";
    o += first ? "\n  " : ",\n  ";
    first = false;
    o += json_string(key) + ": {\"number\": " + std::to_string(e.number) +
         ", \"count\": " + std::to_string(e.count) +
         ", \"latency_cycles\": {\"min\": " + std::to_string(e.latency_min) +
         ", \"mean\": " + fixed(e.latency_mean, 3) + ", \"max\": " + std::to_string(e.latency_max) +
         "}, \"duration_cycles\": {\"min\": " + std::to_string(e.duration_min) +
         ", \"mean\": " + fixed(e.duration_mean, 3) +
         ", \"max\": " + std::to_string(e.duration_max) +
         "}, \"preempted\": " + std::to_string(e.preempted) + "}";
  }
  auto opt = [](const std::optional<std::uint32_t>& v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  o += "},\n \"stack\": {\"msp_lowest\": " + opt(stack_.msp_lowest) +
       ", \"psp_lowest\": " + opt(stack_.psp_lowest) +
       ", \"msp_used_bytes\": " + opt(stack_.msp_used_bytes) +
       ", \"msp_reserved_bytes\": " + opt(stack_.msp_reserved_bytes) + "},\n \"functions\": [";
  first = true;
  for (const FunctionReport& f : functions_) {
    if (!f.self_cycles && !f.calls) continue;
    o += first ? "\n  " : ",\n  ";
    first = false;
    o += "{\"name\": " + json_string(f.name) + ", \"address\": " + std::to_string(f.start) +
         ", \"file\": " + (f.file.empty() ? std::string("null") : json_string(f.file)) +
         ", \"line\": " + (f.line ? std::to_string(f.line) : std::string("null")) +
         ", \"calls\": " + std::to_string(f.calls) +
         ", \"self_cycles\": " + std::to_string(f.self_cycles) +
         ", \"inclusive_cycles\": " + std::to_string(f.inclusive_cycles) +
         ", \"instructions\": " + std::to_string(f.self_instructions) + "}";
  }
  o += "\n ]}\n";
  return o;
}

std::string ProfileReport::timeline() const {
  std::string o = "{\"displayTimeUnit\": \"ns\", \"traceEvents\": [\n";
  o += " {\"name\": \"process_name\", \"ph\": \"M\", \"pid\": 1, \"tid\": 1, \"args\": "
       "{\"name\": \"core\"}}";
  std::map<unsigned, std::string> names;
  for (const ExceptionReport& e : exceptions_) names[e.number] = e.name;
  // Outer spans before the ones they hold, as viewers expect at equal start times.
  std::vector<Profiler::Span> spans = p_.spans();
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.depth < b.depth;
  });
  for (const Profiler::Span& s : spans) {
    const Time b = p_.time_at(s.begin), e = p_.time_at(s.end);
    const std::string name = s.exception == 0 ? "sleep" : names[s.exception];
    o += ",\n {\"name\": " + json_string(name) + ", \"cat\": \"" +
         (s.exception == 0 ? "sleep" : "exception") + "\", \"ph\": \"X\", \"ts\": " + micros(b) +
         ", \"dur\": " + micros(e - b) +
         ", \"pid\": 1, \"tid\": 1, \"args\": {\"cycles\": " + std::to_string(s.end - s.begin) +
         "}}";
  }
  o += "\n]}\n";
  return o;
}

std::string ProfileReport::lcov() const {
  struct FileData {
    std::map<std::uint32_t, std::uint64_t> lines;
    std::map<std::uint32_t, std::pair<std::string, std::uint64_t>> functions;  // line -> name
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>>
        branches;  // line, address, count (0: never reached), taken
  };
  std::map<std::string, FileData> files;
  for (const LineTable& t : tables_)
    for (const LineRow& r : t.rows)
      if (r.line) files[t.files[r.file]].lines.emplace(r.line, 0);
  std::map<std::uint32_t, const Profiler::PcCost*> by_addr;
  for (const auto& [a, c] : costs_) by_addr[a] = &c;
  for (const auto& [a, c] : costs_) {
    const Line l = line_of(a);
    if (l.file.empty()) continue;
    std::uint64_t& n = files[l.file].lines[l.line];
    n = std::max(n, c.count);
  }
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    const FunctionReport& f = functions_[i];
    if (f.file.empty() || f.name.rfind("0x", 0) == 0) continue;
    auto it = by_addr.find(f.start);
    files[f.file].functions.emplace(f.line,
                                    std::pair{f.name, it == by_addr.end() ? 0 : it->second->count});
  }
  for (const std::uint32_t a : branch_op_) {
    const Line l = line_of(a);
    if (l.file.empty()) continue;
    const auto it = by_addr.find(a);
    const std::uint64_t count = it == by_addr.end() ? 0 : it->second->count;
    const std::uint64_t taken = it == by_addr.end() ? 0 : it->second->taken;
    files[l.file].branches.push_back({l.line, a, count, taken});
  }
  std::string o;
  for (const auto& [file, d] : files) {
    // Only sources at hand: the C library's and the compiler's runtime name their build
    // machine's paths, which no report could show.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    o += "TN:\nSF:" + file + "\n";
    std::size_t hit = 0;
    for (const auto& [line, fn] : d.functions) {
      o += "FN:" + std::to_string(line) + "," + fn.first + "\n";
    }
    for (const auto& [line, fn] : d.functions) {
      o += "FNDA:" + std::to_string(fn.second) + "," + fn.first + "\n";
      hit += fn.second != 0;
    }
    o += "FNF:" + std::to_string(d.functions.size()) + "\nFNH:" + std::to_string(hit) + "\n";
    std::size_t bhit = 0;
    for (const auto& [line, addr, count, taken] : d.branches) {
      // lcov's "-": the branch never ran, so neither outcome was possible.
      const auto n = [&](std::uint64_t v) { return count ? std::to_string(v) : std::string("-"); };
      o += "BRDA:" + std::to_string(line) + "," + std::to_string(addr) + ",0," + n(taken) + "\n";
      o += "BRDA:" + std::to_string(line) + "," + std::to_string(addr) + ",1," + n(count - taken) +
           "\n";
      bhit += (taken != 0) + (count - taken != 0);
    }
    o += "BRF:" + std::to_string(2 * d.branches.size()) + "\nBRH:" + std::to_string(bhit) + "\n";
    hit = 0;
    for (const auto& [line, n] : d.lines) {
      o += "DA:" + std::to_string(line) + "," + std::to_string(n) + "\n";
      hit += n != 0;
    }
    o += "LF:" + std::to_string(d.lines.size()) + "\nLH:" + std::to_string(hit) +
         "\nend_of_record\n";
  }
  return o;
}

std::string ProfileReport::summary() const {
  std::string o;
  char b[256];
  for (const ExceptionReport& e : exceptions_) {
    std::snprintf(b, sizeof b,
                  "  %-22s %" PRIu64 " runs, latency max %" PRIu64 " cycles, duration max %" PRIu64
                  " cycles\n",
                  e.name.c_str(), e.count, e.latency_max, e.duration_max);
    o += b;
  }
  std::snprintf(b, sizeof b, "  %-22s %.4f %%\n", "cpu load", 100.0 * cpu_load_);
  o += b;
  // The used size is set only when the lowest MSP is known, so reading msp_lowest in this case is
  // valid.
  if (stack_.msp_used_bytes && stack_.msp_reserved_bytes) {
    std::snprintf(
        b, sizeof b,
        "  %-22s %" PRIu32 " of %" PRIu32 " bytes reserved (MSP lowest 0x%08" PRIx32 ")\n",
        "stack used", *stack_.msp_used_bytes, *stack_.msp_reserved_bytes, *stack_.msp_lowest);
    o += b;
  } else if (stack_.msp_lowest) {
    std::snprintf(b, sizeof b, "  %-22s MSP lowest 0x%08" PRIx32 "\n", "stack", *stack_.msp_lowest);
    o += b;
  }
  return o;
}

}  // namespace sim::trace
