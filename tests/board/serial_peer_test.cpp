// Serial peer: frames it puts on the receive line and bytes it decodes from the inverted transmit
// line.
#include "board/serial_peer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace sim {
namespace {

constexpr std::uint32_t kBaud = 16'667;
constexpr Time kBit = period_of(kBaud);

// A peer whose receive-line drive and events are recorded.
struct PeerRig {
  explicit PeerRig(std::uint32_t baud = kBaud)
      : peer{sched, baud, [this](Level l, Time t) { rx.emplace_back(t, l); },
             [this](const BoardEvent& e) { events.push_back(e); }} {}
  Scheduler sched;
  std::vector<std::pair<Time, Level>> rx;  // what the peer drove
  std::vector<BoardEvent> events;
  SerialPeer peer;

  void run_to(Time t) {
    while (sched.next_time() <= t) {
      sched.advance_to(sched.next_time());
      sched.fire_due();
    }
    sched.advance_to(t);
  }
  Level rx_at(Time t) const {
    Level l = Level::High;
    for (auto [when, v] : rx)
      if (when <= t) l = v;
    return l;
  }
  // Drives an inverted 8N1 frame onto the transmit line at `baud` (stop bit optionally bad).
  void transmit(Time start, std::uint8_t byte, double baud, bool good_stop = true) {
    const double bit = double(kTicksPerSecond) / baud;
    run_to(start);
    for (int i = 0; i < 10; ++i) {
      const bool mark = i == 0 ? false : i == 9 ? good_stop : ((byte >> (i - 1)) & 1);
      run_to(start + Time(bit * i));
      peer.tx_line(mark ? Level::Low : Level::High, sched.now());  // inverted: mark is low
    }
    run_to(start + Time(bit * 10));
    peer.tx_line(Level::Low, sched.now());
  }
};

class BoardPeer : public ::testing::Test, protected PeerRig {};

TEST_F(BoardPeer, SendsFramesWithTheRequestedMarks) {
  struct Case {
    std::uint8_t byte;
    RxMark mark;
    std::uint8_t on_line;
    Level stop;
  };
  const Case cases[] = {
      {0x0A, RxMark::None, 0x0A, Level::High}, {0xFF, RxMark::None, 0xFF, Level::High},
      {0x00, RxMark::None, 0x00, Level::High}, {0x5A, RxMark::Framing, 0x5A, Level::Low},
      {0x37, RxMark::Break, 0x00, Level::Low}, {0xC3, RxMark::Noise, 0xC3, Level::High},
  };
  peer.start(0);
  const Time t0 = 1000 * kBit;
  for (const Case& c : cases) peer.send(t0, c.byte, c.mark);  // all at once: they queue
  run_to(t0 + 100 * kBit);

  ASSERT_EQ(events.size(), std::size(cases));
  Time start = t0;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    // Frames follow back to back, with one idle bit after a low stop bit.
    if (k > 0) start += (cases[k - 1].stop == Level::Low ? 11 : 10) * kBit;
    const auto* in = std::get_if<UartInEvent>(&events[k]);
    ASSERT_NE(in, nullptr) << k;
    EXPECT_EQ(in->time, start);
    EXPECT_EQ(in->byte, c.on_line);
    EXPECT_EQ(in->mark, c.mark);
    EXPECT_FALSE(in->requested) << k;  // one burst: every frame where it was asked for
    EXPECT_EQ(peer.sent()[k], std::make_pair(start, c.on_line));
    EXPECT_EQ(rx_at(start - 1), Level::High) << k;  // idle or the previous stop bit
    EXPECT_EQ(rx_at(start + kBit / 2), Level::Low) << k;
    for (int i = 0; i < 8; ++i) {
      // Sample the three 16x centre samples of every data bit: all agree with the data.
      for (Time s : {7 * kBit / 16, 8 * kBit / 16, 9 * kBit / 16}) {
        const Level l = rx_at(start + (1 + i) * kBit + s);
        if (c.mark == RxMark::Noise && i == 3 && s == 8 * kBit / 16)
          EXPECT_NE(l, (c.on_line >> i) & 1 ? Level::High : Level::Low)
              << "glitch on the centre sample";
        else
          EXPECT_EQ(l, (c.on_line >> i) & 1 ? Level::High : Level::Low) << k << " bit " << i;
      }
    }
    EXPECT_EQ(rx_at(start + 9 * kBit + kBit / 2), c.stop) << k;
  }
  EXPECT_EQ(rx_at(t0 + 60 * kBit), Level::High);  // back to idle after the last frame
}

// The peer runs at its board's rate both ways: frames it sends have that bit time, and a line
// at that rate decodes while one at the default rate does not.
TEST(BoardPeerRate, SendsAndDecodesAtTheBoardsRate) {
  for (const std::uint32_t baud : {300u, 9600u, 115'200u, 6'000'000u}) {
    PeerRig rig(baud);
    const Time bit = period_of(baud);
    EXPECT_EQ(rig.peer.bit_time(), bit) << baud;
    rig.peer.start(0);
    rig.peer.send(100 * bit, 0x96, RxMark::None);  // 1001 0110, LSB first
    rig.run_to(120 * bit);
    const Time start = 100 * bit;
    EXPECT_EQ(rig.rx_at(start + bit / 2), Level::Low) << baud;
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(rig.rx_at(start + (1 + i) * bit + bit / 2),
                (0x96 >> i) & 1 ? Level::High : Level::Low)
          << baud << " bit " << i;
    EXPECT_EQ(rig.rx_at(start + 9 * bit + bit / 2), Level::High) << baud;
    EXPECT_EQ(rig.rx.back(), std::make_pair(start + 8 * bit, Level::High)) << baud;

    rig.transmit(200 * bit, 0x3C, baud);
    rig.run_to(220 * bit);
    ASSERT_EQ(rig.peer.decoded().size(), 1u) << baud;
    EXPECT_EQ(rig.peer.decoded()[0], std::make_pair(200 * bit, std::uint8_t{0x3C})) << baud;
  }
  // A line at 16 667 Bd is garbage to a 9600 Bd peer.
  PeerRig slow(9600);
  slow.transmit(1000 * kBit, 0x3C, kBaud);
  slow.run_to(1100 * kBit);
  ASSERT_EQ(slow.peer.decoded().size(), 1u);
  EXPECT_NE(slow.peer.decoded()[0].second, 0x3C);
}

struct Send {
  Time call;  // when `send` is called
  Time at;
  std::uint8_t byte;
};
struct Frame {
  Time start;
  std::uint8_t byte;
  std::optional<Time> requested;  // set when the frame could not start where asked
};
struct OrderCase {
  const char* name;
  std::vector<Send> sends;
  std::vector<Frame> want;
};

TEST(SerialPeerOrder, BurstsGoOutInTimeOrderWhateverTheCallOrder) {
  constexpr Time T = 1000 * kBit, F = 10 * kBit;  // F: one frame
  const OrderCase cases[] = {
      {"in order",
       {{0, T, 0x11}, {0, T, 0x12}, {0, T + 5 * F, 0x21}},
       {{T, 0x11, {}}, {T + F, 0x12, {}}, {T + 5 * F, 0x21, {}}}},
      {"reversed",
       {{0, T + 5 * F, 0x21}, {0, T, 0x11}, {0, T, 0x12}},
       {{T, 0x11, {}}, {T + F, 0x12, {}}, {T + 5 * F, 0x21, {}}}},
      {"interleaved",
       {{0, T + 5 * F, 0x21}, {0, T, 0x11}, {0, T + 5 * F, 0x22}, {0, T, 0x12}},
       {{T, 0x11, {}}, {T + F, 0x12, {}}, {T + 5 * F, 0x21, {}}, {T + 6 * F, 0x22, {}}}},
      {"overlapping: the later burst waits for the line",
       {{0, T + 3 * F / 2, 0x21},
        {0, T + 3 * F / 2, 0x22},
        {0, T, 0x11},
        {0, T, 0x12},
        {0, T, 0x13}},
       {{T, 0x11, {}},
        {T + F, 0x12, {}},
        {T + 2 * F, 0x13, {}},
        {T + 3 * F, 0x21, T + 3 * F / 2},
        {T + 4 * F, 0x22, T + 5 * F / 2}}},
      {"asked for after its time: sent now",
       {{T + 123, T - 7 * F, 0x31}, {T + 123, T - 7 * F, 0x32}},
       {{T + 123, 0x31, T - 7 * F}, {T + 123 + F, 0x32, T - 6 * F}}},
      {"asked for after its time, line busy: right after the frame on it",
       {{0, T, 0x11}, {0, T + 9 * F, 0x21}, {T + F / 2, T + 2, 0x31}},
       {{T, 0x11, {}}, {T + F, 0x31, T + 2}, {T + 9 * F, 0x21, {}}}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRig r;
    r.peer.start(0);
    for (const Send& s : c.sends) {
      r.run_to(s.call);
      r.peer.send(s.at, s.byte, RxMark::None);
    }
    r.run_to(T + 20 * F);

    ASSERT_EQ(r.events.size(), c.want.size());
    for (std::size_t k = 0; k < c.want.size(); ++k) {
      const Frame& w = c.want[k];
      EXPECT_EQ(r.peer.sent()[k], std::make_pair(w.start, w.byte)) << k;
      const auto* in = std::get_if<UartInEvent>(&r.events[k]);
      ASSERT_NE(in, nullptr) << k;
      EXPECT_EQ(in->time, w.start) << k;
      EXPECT_EQ(in->byte, w.byte) << k;
      EXPECT_EQ(in->requested, w.requested) << k;
      // The frame itself is on the line from its start: start bit, data, stop bit.
      EXPECT_EQ(r.rx_at(w.start - 1), Level::High) << k;
      EXPECT_EQ(r.rx_at(w.start + kBit / 2), Level::Low) << k;
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ(r.rx_at(w.start + (1 + i) * kBit + kBit / 2),
                  (w.byte >> i) & 1 ? Level::High : Level::Low)
            << k << " bit " << i;
      EXPECT_EQ(r.rx_at(w.start + 9 * kBit + kBit / 2), Level::High) << k;
    }
  }
}

TEST_F(BoardPeer, DecodesTheInvertedTransmitLineWithinBaudTolerance) {
  peer.tx_line(Level::Z, 0);      // a floating line before the pin is set up starts nothing
  peer.tx_line(Level::High, 10);  // a pulse of a few microseconds while the pin is set up
  run_to(10 + 2 * kTicksPerUs);
  peer.tx_line(Level::Low, sched.now());
  const double bauds[] = {3e6 / 180, 16667 * 1.02, 16667 * 0.98};
  const std::uint8_t bytes[] = {0x0A, 0x00, 0xFF, 0x81};
  Time t = 100 * kBit;
  std::vector<std::uint8_t> want;
  for (double baud : bauds)
    for (std::uint8_t b : bytes) {
      transmit(t, b, baud);
      want.push_back(b);
      t += 10 * kBit + kBit / 3;  // frames nearly back to back
    }
  transmit(t, 0x42, 3e6 / 180, /*good_stop=*/false);
  run_to(t + 30 * kBit);

  ASSERT_EQ(peer.decoded().size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(peer.decoded()[i].second, want[i]) << i;
  EXPECT_EQ(peer.decoded().back().second, 0x42);
  EXPECT_EQ(peer.framing_errors(), 1u);
  EXPECT_EQ(peer.glitches(), 1u);
  ASSERT_EQ(events.size(), want.size() + 1);
  ASSERT_TRUE(std::holds_alternative<UartOutEvent>(events.front()));
  ASSERT_TRUE(std::holds_alternative<UartOutEvent>(events.back()));
  EXPECT_FALSE(std::get<UartOutEvent>(events.front()).framing_error);
  EXPECT_TRUE(std::get<UartOutEvent>(events.back()).framing_error);
}

}  // namespace
}  // namespace sim
