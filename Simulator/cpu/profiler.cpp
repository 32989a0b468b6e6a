// The profiled run's bookkeeping: calls, exceptions, idle iterations and the fast-forward's
// replay.
#include "cpu/profiler.h"

#include <algorithm>
#include <cstring>

#include "cpu/run_cases.h"

namespace sim {

namespace {
// Charges elapsed cycles to the code address that spent them, and keeps call, exception and sleep
// records beside that. A charge is the distance from last_cycle_ to now, added to the record last_
// points at, so entry() and complete_exit() flush the interrupted code's cycles before open()
// points last_ at a handler. Calls wait on frames_ and handlers on active_, with depth_ telling
// which calls belong to the current nesting level. An exception return is only marked at first;
// complete_exit() carries it out later and opens a tail-chained handler.
constexpr unsigned kMaxDepth = 64;  // exception nesting: far more than the priorities allow
}

// These vectors get their full size here and are never resized, because last_ and the journal hold
// pointers into them.
Profiler::Profiler()
    : last_(&unattributed_),
      flash_(Bus::kFlashSize / 2),
      above_cycles_(kMaxDepth),
      above_steps_(kMaxDepth) {}

Profiler::Fields Profiler::fields() const {
  static_assert(offsetof(Slot, ends) == 8 && offsetof(Slot, cycles) == 16 &&
                offsetof(Slot, taken) == 24);
  const auto at = [this](const void* f) {
    return static_cast<const char*>(f) - reinterpret_cast<const char*>(this);
  };
  return {at(&last_),       at(&last_cycle_),  at(&in_run_),     at(&await_first_),
          at(&journal_on_), at(&steps_),       at(&loop_valid_), at(&loop_regs_),
          at(&loop_cycle_), at(&loop_stores_), at(&idle_cycles_)};
}

void Profiler::start(std::uint64_t cycles, const Registers& regs, Time time, Time period,
                     std::span<const std::uint8_t> flash) {
  code_ = flash;
  start_cycles_ = last_cycle_ = cycles;
  clocks_ = {{cycles, time, period}};
  depth_ = regs.ipsr != 0 ? 1 : 0;
  msp_lowest_ = regs.msp();
  if (regs.spsel) psp_lowest_ = regs.psp();
}

Time Profiler::time_at(std::uint64_t cycles) const {
  // Picks the last clock change at or before cycles: after a change at cycle 100 (time 1000,
  // period 5), cycle 120 gives 1000 + 20 * 5 = 1100.
  auto it = std::upper_bound(clocks_.begin(), clocks_.end(), cycles,
                             [](std::uint64_t c, const Clock& k) { return c < k.cycles; });
  if (it == clocks_.begin()) return clocks_.empty() ? 0 : clocks_.front().time;
  --it;
  return it->time + (cycles - it->cycles) * it->period;
}

namespace {
// The cycles of an instruction as a decoded block runs it when they are fixed (fast cases and a
// conditional branch, taken or not), or a load or store's usual cycles (the run loop reports
// what it costs beyond them, cost()); 0 where the run loop reports them all (cost(), leave()).
// A literal load costs 2 either way: as decoded (its word read then) or as a load; B, always
// taken, 3 (the run loop reports none: a B to itself in handler mode, which stops the core,
// is undone); B (cond) 1, and 2 more where taken (counted apart).
unsigned fixed_cost(std::span<const std::uint8_t> flash, std::uint32_t addr) {
  const std::uint32_t o = addr - Bus::kFlashBase;
  if (o + 2 > flash.size()) return 0;
  std::uint16_t op;
  std::memcpy(&op, flash.data() + o, 2);
  const std::uint8_t k = cases::case_of(op);
  const cases::CaseKind kind = cases::kCaseKind[k];
  if (kind == cases::CaseKind::mem) return cases::mem_base_cycles(k, op);
  if (k == cases::kIdx_thumb16_B) return 3;
  return kind == cases::CaseKind::fast || kind == cases::CaseKind::bcond ? 1 : 0;
}
}  // namespace

std::vector<std::pair<std::uint32_t, Profiler::PcCost>> Profiler::costs() const {
  std::vector<std::pair<std::uint32_t, PcCost>> out;
  // Outside flash, code runs one instruction at a time: each run is one instruction.
  const auto single = [](const Slot& s) { return PcCost{s.cycles, s.runs, s.taken}; };
  for (const auto& [a, s] : other_)
    if (a < Bus::kFlashBase && (s.runs || s.cycles)) out.push_back({a, single(s)});
  std::uint64_t open = 0;  // runs under way at this halfword
  for (std::size_t i = 0; i < flash_.size(); ++i) {
    const Slot& s = flash_[i];
    open += s.runs;
    if (!open && !s.cycles) continue;
    const std::uint32_t addr = Bus::kFlashBase + static_cast<std::uint32_t>(2 * i);
    const PcCost c{s.cycles + open * fixed_cost(code_, addr) + 2 * s.taken, open, s.taken};
    if (c.count || c.cycles) out.push_back({addr, c});
    open -= s.ends;
  }
  for (const auto& [a, s] : other_)
    if (a >= Bus::kFlashBase && (s.runs || s.cycles)) out.push_back({a, single(s)});
  if (unattributed_) out.insert(out.begin(), {0xFFFFFFFFu, PcCost{unattributed_, 0, 0}});
  return out;
}

void Profiler::set_top() {
  top_ret_ = frames_.empty() || frames_.back().depth != depth_ ? ~0u : frames_.back().ret;
}

void Profiler::first_instruction(std::uint64_t now) {
  await_first_ = false;
  if (!active_.empty()) active_.back().first = now;
}

void Profiler::call(std::uint32_t from, unsigned size, std::uint32_t lr, std::uint32_t to,
                    std::uint64_t now) {
  // A call left its return address in LR and went elsewhere.
  const std::uint32_t ret = from + size;
  if (lr != (ret | 1) || to == ret) return;
  EdgeCost& e = edges_[{from, to}];
  add(e.count, 1);
  frames_.push_back(
      {ret, depth_, now, steps_, above_cycles_[depth_], above_steps_[depth_], &e, {from, to}});
  top_ret_ = ret;
}

Profiler::Edges Profiler::edges(std::uint64_t now) const {
  Edges out = edges_;
  for (const Frame& f : frames_) {
    EdgeCost& e = out[f.key];
    e.cycles += now - f.cycles - (above_cycles_[f.depth] - f.above_cycles);
    e.instructions += steps_ - f.steps - (above_steps_[f.depth] - f.above_steps);
  }
  return out;
}

void Profiler::pop_calls(std::uint32_t addr, std::uint64_t now) {
  while (!frames_.empty() && frames_.back().depth == depth_ && frames_.back().ret == addr) {
    const Frame& f = frames_.back();
    // Takes out handlers that ran during the call: called at 1000 with above 50, back at 1600 with
    // above 250, it costs 600 - 200 = 400.
    add(f.edge->cycles, now - f.cycles - (above_cycles_[depth_] - f.above_cycles));
    add(f.edge->instructions, steps_ - f.steps - (above_steps_[depth_] - f.above_steps));
    frames_.pop_back();
  }
  set_top();
}

void Profiler::loop_head(const Registers& regs, std::uint64_t now, std::uint64_t stores,
                         std::span<const std::uint8_t> sram) {
  const bool stored = stores != loop_stores_;
  loop_stores_ = stores;
  if (loop_valid_ && regs == loop_regs_) {
    if (!stored ||
        (has_copy_ && std::equal(sram.begin(), sram.end(), sram_copy_.begin(), sram_copy_.end()))) {
      add(idle_cycles_, now - loop_cycle_);
    } else {  // memory may have changed: not proven idle, but the next iteration can be
      sram_copy_.assign(sram.begin(), sram.end());
      has_copy_ = true;
    }
  } else {
    loop_regs_ = regs;
    loop_valid_ = true;
    has_copy_ = false;
  }
  loop_cycle_ = now;
}

void Profiler::after_idle_look(std::uint64_t skipped, std::uint64_t period_start,
                               std::uint64_t now) {
  if (period_start == period_mark_) return;  // the same period goes on
  if (skipped && journal_on_) {
    // The journal holds one iteration: [journal_start_, now - skipped).
    const std::uint64_t period = now - skipped - journal_start_;
    // With journal_start_ 1000, now 1500 and skipped 400, the period is 100 and the journal is
    // added 4 more times.
    const std::uint64_t k = period ? skipped / period : 0;
    journal_on_ = false;
    for (const auto& [to, v] : journal_) *to += k * v;
    // The skipped iterations end where the last one would have: the charge in progress and the
    // loop's own look move on with them.
    last_cycle_ += skipped;
    loop_cycle_ += skipped;
  }
  period_mark_ = period_start;
  journal_.clear();
  journal_on_ = true;
  journal_start_ = now;
}

void Profiler::open(unsigned exc, std::uint32_t vector, std::uint64_t now, std::uint64_t pend) {
  active_.push_back({exc, vector, now, now, std::min(pend, now), 0, steps_, frames_.size()});
  if (depth_ + 1 < kMaxDepth) ++depth_;
  above_cycles_[depth_] = above_steps_[depth_] = 0;
  last_ = &slot(vector).cycles;
  await_first_ = true;
  loop_valid_ = false;
  set_top();
}

void Profiler::entry(unsigned exc, std::uint32_t vector, std::uint64_t now, std::uint64_t pend,
                     std::uint32_t frame_sp) {
  if (exit_pending_) complete_exit(now);
  flush(now);
  if (frame_sp < msp_lowest_) msp_lowest_ = frame_sp;
  open(exc, vector, now, pend);
}

void Profiler::late_arrival(unsigned exc, std::uint32_t vector, std::uint64_t pend) {
  if (active_.empty()) return;
  Active& a = active_.back();
  a.exc = exc;
  a.vector = vector;
  a.pend = std::min(pend, a.entry);
  last_ = &slot(vector).cycles;
}

void Profiler::complete_exit(std::uint64_t now) {
  exit_pending_ = false;
  flush(now);
  if (!active_.empty()) {
    const Active a = active_.back();
    active_.pop_back();
    ExceptionStats& s = stats_[a.exc];
    s.vector = a.vector;
    ++s.count;
    const std::uint64_t latency = a.first - a.pend;
    const std::uint64_t duration = now - a.first - a.preempted;
    s.latency_min = std::min(s.latency_min, latency);
    s.latency_max = std::max(s.latency_max, latency);
    s.latency_sum += latency;
    s.duration_min = std::min(s.duration_min, duration);
    s.duration_max = std::max(s.duration_max, duration);
    s.duration_sum += duration;
    s.preempted += a.preempted;
    if (!active_.empty()) active_.back().preempted += now - a.entry;
    if (depth_ > 0) {
      above_cycles_[depth_ - 1] += now - a.entry;
      above_steps_[depth_ - 1] += steps_ - a.entry_steps;
    }
    spans_.push_back({a.entry, now, a.exc, depth_});
    // Calls the handler left unreturned (it returned by other means) end with it.
    frames_.resize(std::min(frames_.size(), a.frames));
  }
  if (depth_ > 0) --depth_;
  loop_valid_ = false;
  if (chain_.on) {
    chain_.on = false;
    open(chain_.exc, chain_.vector, now, chain_.pend);
  }
  set_top();
}

void Profiler::sleep(std::uint64_t from, std::uint64_t to) {
  if (to <= from) return;
  sleep_cycles_ += to - from;
  // A sleep that starts where the last one ended extends its span.
  if (!spans_.empty() && spans_.back().exception == 0 && spans_.back().end == from)
    spans_.back().end = to;
  else
    spans_.push_back({from, to, 0, depth_});
}

void Profiler::flush(std::uint64_t now) {
  if (now <= last_cycle_) return;
  // Within a run (an exception entered by an instruction) the cycles so far are the run's.
  if (!in_run_) add(*last_, now - last_cycle_);
  last_cycle_ = now;
}

}  // namespace sim
