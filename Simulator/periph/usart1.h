// USART1 model: baud rate from BRR and the real kernel clock, TE/RE acknowledge, a transmit
// shift register driving the TX line bit by bit, and a receiver sampling the RX line.
// Frame formats: 8 or 9 bit words, optional parity, LSB or MSB first, data inversion,
// 0.5 to 2 stop bits, 16x or 8x oversampling.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "periph/device.h"
#include "periph/level.h"
#include "soc/mmio.h"
#include "soc/scheduler.h"

namespace sim {

class Rcc;

class Usart1 final : public RegisterDevice {
 public:
  static constexpr unsigned kIrq = 27;
  // TEACK/REACK follow TE/RE after this many kernel clocks.
  static constexpr unsigned kAckClocks = 4;

  Usart1(Scheduler& sched, const Rcc& rcc, IrqSink& irq, const Reporter& report);

  void reset() override;

  // Level of the receive input (true = high), as the pin delivers it before RXINV.
  void set_rx_level(bool high);
  // Level of the transmit output after TXINV; fired only on change. The transmitter drives
  // it while UE and TE are set (and until a frame in flight has ended); a disabled one
  // supplies no level (Floating), so setting the pin up before the inversion sends no pulse.
  void set_tx_listener(std::function<void(Level)> l) { tx_listener_ = std::move(l); }
  Level tx_level() const { return tx_level_; }
  // A frame the receiver finished, delivered into RDR or lost to an overrun.
  struct RxFrame {
    std::uint16_t word;
    bool overrun, framing_error, noise, parity_error;
  };
  void set_rx_listener(std::function<void(const RxFrame&)> l) { rx_listener_ = std::move(l); }

  void clock_changed() {}  // frames in flight keep the timing they started with
  // One bit time for the current BRR and kernel clock, 0 when BRR is invalid or unclocked.
  Time bit_period() const;

 private:
  std::uint32_t on_read(int idx, std::uint32_t stored) override;
  std::uint32_t on_peek(int idx, std::uint32_t stored) override;
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
  void save_model(StateWriter& w) const override;
  void load_model(StateReader& r) override;

  enum class RxState : std::uint8_t { Idle, Frame };
  // Frame layout, taken from CR1/CR2 when a frame starts.
  struct Format {
    unsigned word_bits;  // 8 or 9, parity included
    bool parity, odd, msb_first, data_inv, over8;
    unsigned stop16;  // stop length in sixteenths of a bit
  };
  Format format() const;
  static std::uint32_t encode(const Format& f, std::uint32_t data);
  static std::uint32_t decode(const Format& f, std::uint32_t line, bool& parity_error);
  Time frame_period(const Format& f, Time bit) const;
  struct Edge {
    Time t;
    bool high;
  };

  void schedule_acks();
  void enable_ack();  // TEACK / REACK follow TE / RE
  void rx_idle();     // IDLE after a frame of idle line
  void start_tx_if_ready();
  void tx_bit(unsigned index);
  void set_tx(bool logical_high);  // also re-evaluates TXINV and whether the output drives
  bool rx_at(Time t) const;        // receive level after RXINV
  void rx_start();
  void rx_bit(unsigned index);
  void rx_deliver(std::uint16_t word, bool fe, bool nf, bool pe);
  void rx_abort();
  void disable();
  void update_irq();
  bool rx_enabled() const;
  bool tx_enabled() const;
  bool bit_time_ok(bool write);  // reports an unusable BRR or a stopped kernel clock

  Scheduler& sched_;
  const Rcc& rcc_;
  IrqSink& irq_;
  std::uint16_t rdr_ = 0;
  std::uint16_t tdr_ = 0;
  bool tdr_full_ = false;
  // Transmitter: frame in the shift register.
  bool tx_busy_ = false;
  std::uint32_t tx_frame_ = 0;  // line levels (before TXINV), start bit first, then stop
  unsigned tx_nbits_ = 0;       // start bit plus word; the stop bit follows
  unsigned tx_stop16_ = 16;
  Time tx_bit_time_ = 0;
  Time tx_start_ = 0;
  Scheduler::Handle tx_event_ = 0;
  bool tx_logical_ = true;            // before TXINV
  Level tx_level_ = Level::Floating;  // after TXINV; Floating while not driving
  std::function<void(Level)> tx_listener_;
  std::function<void(const RxFrame&)> rx_listener_;
  // Receiver.
  bool rx_line_ = true;  // pin level
  RxState rx_state_ = RxState::Idle;
  Time rx_start_ = 0;
  Time rx_bit_time_ = 0;
  std::uint32_t rx_shift_ = 0;  // word bits as they arrived, first in bit 0
  Format rx_format_{};
  bool rx_noise_ = false;
  bool bad_clock_reported_ = false;
  std::vector<Edge> rx_edges_;  // line changes since the current frame began
  Scheduler::Handle rx_event_ = 0;
  Scheduler::Handle idle_event_ = 0;
  bool idle_armed_ = false;  // IDLE may be set once after a received byte
  Scheduler::Handle ack_event_ = 0;
  bool bad_brr_reported_ = false;
  bool irq_level_ = false;
};

}  // namespace sim
