// USART1 on the pins that select it: TX on PA9 (AF1) or PB6 (AF0), RX from PA10 (AF1) or
// PB7 (AF0), joined only while MODER selects the alternate function and AFR that function.
#include <map>
#include <utility>

#include "fixture.h"
#include "test_events.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kUe = 1, kRe = 4, kTe = 8;
constexpr std::uint32_t kFe = 2, kRxne = 0x20;
constexpr Time kBit = 60 * kTicksPerUs;  // BRR 180 at 3 MHz

// How one pin is set up: its MODER field and its AFR field.
struct PinSetup {
  Port port;
  unsigned pin;
  unsigned mode;  // 0 input, 1 output, 2 alternate
  unsigned af;
};

class UsartPins : public PeriphTest {
 protected:
  simtest::TestEvents events{sched};

  UsartPins() {
    EXPECT_TRUE(bring_up_clocks());
    enable(reg::kRccApb2enr, 14);
    enable(reg::kRccAhbenr, 17);
    enable(reg::kRccAhbenr, 18);
    // The peer's idle lines on both receive candidates.
    p.gpio(Port::A).set_external(10, External::DrivenHigh);
    p.gpio(Port::B).set_external(7, External::DrivenHigh);
    p.on_pin_change([this](Port port, unsigned pin, Level, const PinDrive&) {
      ++changes[{port, pin}];
    });
  }

  void set_up(const PinSetup& s) {
    const std::uint32_t base = s.port == Port::A ? reg::kGpioA : reg::kGpioB;
    modify(base + reg::kModer, 3u << (2 * s.pin), s.mode << (2 * s.pin));
    const std::uint32_t afr = base + (s.pin < 8 ? reg::kAfrl : reg::kAfrh);
    const unsigned shift = 4 * (s.pin % 8);
    modify(afr, 0xFu << shift, s.af << shift);
  }
  void start_usart() {
    wr(reg::kBrrU, 180);
    wr(reg::kCr1, kUe | kRe | kTe);
    run_for(kTicksPerUs);
    changes.clear();
  }
  // The peer sends `byte` (8N1, normal polarity) on `pin` of `port` from now on.
  void send_on(Port port, unsigned pin, std::uint8_t byte) {
    const Time start = sched.now() + kTicksPerUs;
    const unsigned frame = (1u << 9) | (unsigned{byte} << 1);
    for (unsigned i = 0; i <= 10; ++i) {
      const bool high = i == 10 || ((frame >> i) & 1);
      events.at(start + i * kBit, [this, port, pin, high](Time) {
        p.gpio(port).set_external(pin, high ? External::DrivenHigh : External::DrivenLow);
      });
    }
  }
  unsigned changes_on(Port port, unsigned pin) const {
    const auto it = changes.find({port, pin});
    return it == changes.end() ? 0 : it->second;
  }

  std::map<std::pair<Port, unsigned>, unsigned> changes;
};

TEST_F(UsartPins, TransmitReachesOnlyThePinsThatSelectIt) {
  struct Case {
    const char* what;
    std::vector<PinSetup> pins;
    bool on_pa9, on_pb6;
  };
  const Case cases[] = {
      {"PA9 AF1", {{Port::A, 9, 2, 1}}, true, false},
      {"PB6 AF0", {{Port::B, 6, 2, 0}}, false, true},
      {"both", {{Port::A, 9, 2, 1}, {Port::B, 6, 2, 0}}, true, true},
      {"PB6 alternate, AF1 selected", {{Port::B, 6, 2, 1}}, false, false},
      {"PA9 alternate, AF0 selected", {{Port::A, 9, 2, 0}}, false, false},
      {"PB6 AF0 but an output", {{Port::B, 6, 1, 0}}, false, false},
      {"PB6 AF0 but an input", {{Port::B, 6, 0, 0}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const PinSetup& s : c.pins) set_up(s);
    start_usart();
    wr(reg::kTdr, 0x55);
    run_for(12 * kBit);
    // 0x55 toggles the line at every bit: start, 8 data bits alternating, stop.
    EXPECT_EQ(changes_on(Port::A, 9) >= 10, c.on_pa9) << changes_on(Port::A, 9);
    EXPECT_EQ(changes_on(Port::B, 6) >= 10, c.on_pb6) << changes_on(Port::B, 6);
    if (!c.on_pa9) {
      EXPECT_EQ(changes_on(Port::A, 9), 0u);
    }
    if (!c.on_pb6) {
      EXPECT_EQ(changes_on(Port::B, 6), 0u);
    }
    wr(reg::kCr1, 0);
    for (const PinSetup& s : c.pins) set_up({s.port, s.pin, 0, 0});
  }
}

TEST_F(UsartPins, ReceiveFollowsTheRoutedPin) {
  struct Case {
    const char* what;
    std::vector<PinSetup> pins;
    Port send_port;
    unsigned send_pin;
    bool received;
  };
  const Case cases[] = {
      {"PA10 AF1, sent on PA10", {{Port::A, 10, 2, 1}}, Port::A, 10, true},
      {"PA10 AF1, sent on PB7", {{Port::A, 10, 2, 1}}, Port::B, 7, false},
      {"PB7 AF0, sent on PB7", {{Port::B, 7, 2, 0}}, Port::B, 7, true},
      {"PB7 AF0, sent on PA10", {{Port::B, 7, 2, 0}}, Port::A, 10, false},
      {"PB7 alternate, AF1 selected", {{Port::B, 7, 2, 1}}, Port::B, 7, false},
      {"PA10 alternate, AF0 selected", {{Port::A, 10, 2, 0}}, Port::A, 10, false},
      {"PB7 AF0 but an input", {{Port::B, 7, 0, 0}}, Port::B, 7, false},
      {"nothing routed", {}, Port::A, 10, false},
      // Both joined to one input: the frame on one while the other idles high gets through.
      {"both, sent on PB7", {{Port::A, 10, 2, 1}, {Port::B, 7, 2, 0}}, Port::B, 7, true},
      {"both, sent on PA10", {{Port::A, 10, 2, 1}, {Port::B, 7, 2, 0}}, Port::A, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const PinSetup& s : c.pins) set_up(s);
    start_usart();
    send_on(c.send_port, c.send_pin, 0x41);
    run_for(12 * kBit);
    const std::uint32_t isr = rd(reg::kIsr);
    EXPECT_EQ((isr & kRxne) != 0, c.received);
    if (c.received) {
      EXPECT_EQ(rd(reg::kRdr), 0x41u);
    }
    // Undo the routing for the next case.
    wr(reg::kCr1, 0);
    (void)rd(reg::kRdr);
    for (const PinSetup& s : c.pins) set_up({s.port, s.pin, 0, 0});
  }
}

// Joining a pin that is held low is a falling edge on the input: a break-length frame.
TEST_F(UsartPins, RoutingAPinHeldLowStartsAFrame) {
  set_up({Port::B, 7, 0, 0});
  start_usart();
  p.gpio(Port::B).set_external(7, External::DrivenLow);
  run_for(12 * kBit);
  EXPECT_EQ(rd(reg::kIsr) & kRxne, 0u);  // not joined: nothing seen
  set_up({Port::B, 7, 2, 0});
  run_for(12 * kBit);
  const std::uint32_t isr = rd(reg::kIsr);
  EXPECT_NE(isr & kRxne, 0u);
  EXPECT_NE(isr & kFe, 0u);
  EXPECT_EQ(rd(reg::kRdr), 0u);
}

}  // namespace
}  // namespace sim::test
