// Serial peer: decodes the inverted transmit line, queues and generates frames on the receive line.
#include "board/serial_peer.h"

#include <algorithm>
#include <string>

#include "soc/state.h"

namespace sim {

SerialPeer::SerialPeer(Scheduler& sched, std::uint32_t baud, Drive drive, Emit emit)
    : sched_(sched),
      baud_(baud),
      bit_(period_of(baud ? baud : 1)),
      drive_(std::move(drive)),
      emit_(std::move(emit)) {
  sched_.on(EventKind::PeerStartCheck, [this](Time t, const Event&) { check_start(t); });
  sched_.on(EventKind::PeerDecode, [this](Time t, const Event&) { decode(t); });
  sched_.on(EventKind::PeerFrame, [this](Time, const Event& e) { put_on_line(e.when); });
  sched_.on(EventKind::PeerDrive,
            [this](Time t, const Event& e) { drive_(static_cast<Level>(e.arg), t); });
}

void SerialPeer::tx_line(Level level, Time now) {
  const Level prev = line_;
  line_ = level;
  if (in_frame_) {
    edges_.emplace_back(now, level);
    return;
  }
  // Inverted line: idle (stop) is low, a start bit is high. A floating line starts nothing.
  if (level == Level::High && prev != Level::High) {
    in_frame_ = true;
    frame_start_ = now;
    before_frame_ = prev;
    edges_.clear();
    edges_.emplace_back(now, level);
    // A start bit must still be there at its centre (a shorter pulse is a glitch, as when the
    // pin switches function before the inversion is set); the byte is decided at the centre
    // of the stop bit, as a UART receiver does.
    sched_.at(now + bit_ / 2, EventKind::PeerStartCheck);
  }
}

Level SerialPeer::level_at(Time t) const {
  Level l = before_frame_;
  for (const auto& [when, v] : edges_) {
    if (when > t) break;
    l = v;
  }
  return l;
}

void SerialPeer::check_start(Time) {
  if (line_ == Level::High) {
    sched_.at(frame_start_ + bit_ * 19 / 2, EventKind::PeerDecode);
    return;
  }
  in_frame_ = false;
  edges_.clear();
  ++glitches_;
}

void SerialPeer::decode(Time now) {
  std::uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    // Data bit i is centred 1.5 + i bit times after the start edge; high line = 0 bit.
    if (level_at(frame_start_ + bit_ * (3 + 2 * i) / 2) == Level::Low)
      byte |= std::uint8_t(1u << i);
  }
  const bool framing = level_at(frame_start_ + bit_ * 19 / 2) != Level::Low;
  if (framing) ++framing_errors_;
  decoded_.emplace_back(frame_start_, byte);
  ++decoded_count_;
  emit_(UartOutEvent{now, byte, framing, frame_start_});
  in_frame_ = false;
  // A line still high after a bad stop bit must fall before the next frame can start.
  edges_.clear();
}

void SerialPeer::drive_at(Time t, Level level) {
  sched_.at(t, EventKind::PeerDrive, static_cast<std::uint64_t>(level));
}

void SerialPeer::send(Time at, std::uint8_t byte, RxMark mark) {
  pending_.push_back({at, next_seq_++, byte, static_cast<std::uint64_t>(mark)});
  std::push_heap(pending_.begin(), pending_.end(), later);
  arm();
}

// Schedules the start of the earliest queued frame, earlier than planned if a new one came.
void SerialPeer::arm() {
  if (pending_.empty()) return;
  const Time when = std::max({pending_.front().at, line_free_, sched_.now()});
  if (next_event_ != 0) {
    if (next_event_at_ <= when) return;
    sched_.cancel(next_event_);
  }
  next_event_at_ = when;
  // The frame starts at `when` even if the core's instruction in progress ends a little later:
  // all its edges keep their places on the line's time axis.
  next_event_ = sched_.at(when, EventKind::PeerFrame);
}

void SerialPeer::put_on_line(Time start) {
  next_event_ = 0;
  next_event_at_ = kNever;
  std::pop_heap(pending_.begin(), pending_.end(), later);
  const Pending p = pending_.back();
  pending_.pop_back();
  const auto mark = static_cast<RxMark>(p.mark);
  std::uint8_t byte = static_cast<std::uint8_t>(p.byte);

  // After a low stop bit the line idles one bit before the next frame, or the receiver would
  // see no falling edge for that frame's start bit.
  const bool low_stop = mark == RxMark::Framing || mark == RxMark::Break;
  const Time length = bit_ * (low_stop ? 11 : 10);
  // Where the frame would start had its burst the line to itself.
  const Time requested = p.at == burst_at_ ? burst_next_ : p.at;
  burst_at_ = p.at;
  burst_next_ = requested + length;
  line_free_ = start + length;
  if (mark == RxMark::Break) byte = 0;

  sent_.emplace_back(start, byte);
  ++sent_count_;
  UartInEvent e{start, byte, mark};
  if (requested != start) e.requested = requested;
  emit_(e);

  // Line level per bit: start low, data LSB first, stop high (low for a framing error or break).
  Level bits[10];
  bits[0] = Level::Low;
  for (int i = 0; i < 8; ++i) bits[1 + i] = (byte >> i) & 1 ? Level::High : Level::Low;
  bits[9] = low_stop ? Level::Low : Level::High;

  drive_(Level::Low, start);
  Level prev = Level::Low;
  for (int i = 1; i < 10; ++i) {
    if (bits[i] != prev) {
      drive_at(start + bit_ * i, bits[i]);
      prev = bits[i];
    }
  }
  if (prev != Level::High) drive_at(start + bit_ * 10, Level::High);

  if (mark == RxMark::Noise) {
    // A glitch 1/16 bit wide around the centre of data bit 3: one of the receiver's three
    // centre samples disagrees, the majority still reads the bit right.
    const Time centre = start + bit_ * 4 + bit_ / 2;
    const Level good = bits[4];
    const Level bad = good == Level::High ? Level::Low : Level::High;
    drive_at(centre - bit_ / 32, bad);
    drive_at(centre + bit_ / 32, good);
  }
  arm();
}

// State: the layout of section "peer", version 1.
void SerialPeer::save(StateWriter& w) const {
  w.begin("peer", 1);
  w.u32(baud_);
  w.b(in_frame_);
  w.u64(frame_start_);
  w.e(line_);
  w.e(before_frame_);
  w.u64(edges_.size());
  for (const auto& [t, l] : edges_) w.u64(t), w.e(l);
  // In sending order, so that equal queues give equal bytes whatever the heap's layout.
  std::vector<Pending> sorted = pending_;
  std::sort(sorted.begin(), sorted.end(),
            [](const Pending& a, const Pending& b) { return later(b, a); });
  w.u64(sorted.size());
  for (const Pending& p : sorted) {
    w.u64(p.at);
    w.u64(p.seq);
    w.u8(static_cast<std::uint8_t>(p.byte));
    w.u8(static_cast<std::uint8_t>(p.mark));
  }
  w.u64(next_seq_);
  w.u64(next_event_);
  w.u64(next_event_at_);
  w.u64(line_free_);
  w.u64(burst_at_);
  w.u64(burst_next_);
  w.u64(decoded_count_);
  w.u64(sent_count_);
  w.u64(framing_errors_);
  w.u64(glitches_);
  w.end();
}

SerialPeer::Saved SerialPeer::read_state(StateReader& r) const {
  r.begin("peer", 1);
  Saved s;
  const std::uint32_t baud = r.u32();
  if (baud != baud_)
    r.fail("saved at " + std::to_string(baud) + " Bd, this peer runs at " + std::to_string(baud_) +
           " Bd");
  s.in_frame = r.b();
  s.frame_start = r.u64();
  s.line = r.e(Level::Floating);
  s.before_frame = r.e(Level::Floating);
  s.edges.resize(r.count(9));
  for (auto& [t, l] : s.edges) t = r.u64(), l = r.e(Level::Floating);
  s.pending.resize(r.count(18));
  for (Pending& p : s.pending) {
    const Time at = r.u64();
    const std::uint64_t seq = r.u64();
    const std::uint8_t byte = r.u8();
    const std::uint8_t mark = r.u8();
    if (seq >= (std::uint64_t{1} << 48)) r.fail("queued frame order out of range");
    if (mark > static_cast<std::uint8_t>(RxMark::Break)) r.fail("queued frame mark out of range");
    p = {at, seq, byte, mark};
  }
  s.next_seq = r.u64();
  for (const Pending& p : s.pending)
    if (p.seq >= s.next_seq) r.fail("queued frame order past the counter");
  s.next_event = r.u64();
  s.next_event_at = r.u64();
  if ((s.next_event == 0) != (s.next_event_at == kNever)) r.fail("next frame event half set");
  s.line_free = r.u64();
  s.burst_at = r.u64();
  s.burst_next = r.u64();
  s.decoded_count = r.u64();
  s.sent_count = r.u64();
  s.framing_errors = r.u64();
  s.glitches = r.u64();
  r.end();
  std::make_heap(s.pending.begin(), s.pending.end(), later);
  return s;
}

void SerialPeer::restore(Saved s) {
  in_frame_ = s.in_frame;
  frame_start_ = s.frame_start;
  line_ = s.line;
  before_frame_ = s.before_frame;
  edges_ = std::move(s.edges);
  pending_ = std::move(s.pending);
  next_seq_ = s.next_seq;
  next_event_ = s.next_event;
  next_event_at_ = s.next_event_at;
  line_free_ = s.line_free;
  burst_at_ = s.burst_at;
  burst_next_ = s.burst_next;
  decoded_count_ = s.decoded_count;
  sent_count_ = s.sent_count;
  framing_errors_ = s.framing_errors;
  glitches_ = s.glitches;
}

void SerialPeer::forget_before(Time t) {
  for (auto* h : {&decoded_, &sent_}) {
    const auto kept =
        std::find_if(h->begin(), h->end(), [t](const auto& f) { return f.first >= t; });
    h->erase(h->begin(), kept);
  }
}

}  // namespace sim
