// USART1 model. Each transmitted bit is one scheduled edge; the receiver evaluates each bit
// once, at its last sample, from the line changes recorded since the frame began.
#include "periph/usart1.h"

#include <array>
#include <bit>

#include "periph/rcc.h"

namespace sim {
namespace {

enum : int { kCr1, kCr2, kCr3, kBrr, kRqr, kIsr, kIcr, kRdr, kTdr };

// CR1
constexpr std::uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3, kIdleie = 1u << 4,
                        kRxneie = 1u << 5, kTcie = 1u << 6, kTxeie = 1u << 7, kPeie = 1u << 8,
                        kPs = 1u << 9, kPce = 1u << 10, kM0 = 1u << 12, kOver8 = 1u << 15;
// CR2
constexpr std::uint32_t kStop = 3u << 12, kRxinv = 1u << 16, kTxinv = 1u << 17, kDatainv = 1u << 18,
                        kMsbfirst = 1u << 19;
// CR3
constexpr std::uint32_t kEie = 1u << 0, kOnebit = 1u << 11, kOvrdis = 1u << 12;
// RQR
constexpr std::uint32_t kRxfrq = 1u << 3, kTxfrq = 1u << 4;
// ISR
constexpr std::uint32_t kPe = 1u << 0, kFe = 1u << 1, kNf = 1u << 2, kOre = 1u << 3,
                        kIdle = 1u << 4, kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7,
                        kBusy = 1u << 16, kTeack = 1u << 21, kReack = 1u << 22;
constexpr std::uint32_t kIsrBits =
    kPe | kFe | kNf | kOre | kIdle | kRxne | kTc | kTxe | kBusy | kTeack | kReack;
constexpr std::uint32_t kIcrBits = 0x5F;

constexpr std::uint32_t kCr1Bits =
    kUe | kRe | kTe | kIdleie | kRxneie | kTcie | kTxeie | kPeie | kPs | kPce | kM0 | kOver8;
constexpr std::uint32_t kCr2Bits = kStop | kRxinv | kTxinv | kDatainv | kMsbfirst;
constexpr std::uint32_t kCr3Bits = kEie | kOnebit | kOvrdis;

constexpr std::array<Reg, 9> kRegs{{
    {.offset = 0x00, .name = "CR1", .bits = kCr1Bits},
    {.offset = 0x04, .name = "CR2", .bits = kCr2Bits},
    {.offset = 0x08, .name = "CR3", .bits = kCr3Bits},
    {.offset = 0x0C, .name = "BRR", .bits = 0xFFFF},
    {.offset = 0x18, .name = "RQR", .bits = kRxfrq | kTxfrq, .write_only = kRxfrq | kTxfrq},
    {.offset = 0x1C, .name = "ISR", .reset = kTc | kTxe, .bits = kIsrBits, .read_only = kIsrBits},
    {.offset = 0x20, .name = "ICR", .bits = kIcrBits, .write_only = kIcrBits},
    {.offset = 0x24, .name = "RDR", .bits = 0x1FF, .read_only = 0x1FF},
    {.offset = 0x28, .name = "TDR", .bits = 0x1FF},
}};

// Position, in sixteenths of a bit, of the last sample the receiver takes of a bit.
unsigned last_sample16(bool over8) {
  return over8 ? 10 : 9;
}

}  // namespace

Usart1::Usart1(Scheduler& sched, const Rcc& rcc, IrqSink& irq, const Reporter& report)
    : RegisterDevice(kRegs, report), sched_(sched), rcc_(rcc), irq_(irq) {
  sched_.on(EventKind::UsartTxBit,
            [this](Time, const Event& e) { tx_bit(static_cast<unsigned>(e.arg)); });
  sched_.on(EventKind::UsartRxBit,
            [this](Time, const Event& e) { rx_bit(static_cast<unsigned>(e.arg)); });
  sched_.on(EventKind::UsartRxIdle, [this](Time, const Event&) { rx_idle(); });
  sched_.on(EventKind::UsartEnableAck, [this](Time, const Event&) { enable_ack(); });
  reset();
}

void Usart1::reset() {
  for (Scheduler::Handle* h : {&tx_event_, &rx_event_, &idle_event_, &ack_event_}) {
    if (*h) sched_.cancel(*h);
    *h = 0;
  }
  reset_registers();
  rdr_ = tdr_ = 0;
  tdr_full_ = tx_busy_ = false;
  rx_state_ = RxState::Idle;
  rx_edges_.clear();
  idle_armed_ = false;
  bad_brr_reported_ = bad_clock_reported_ = false;
  set_tx(true);
  irq_level_ = false;
  irq_.set_irq_line(kIrq, false);
}

Usart1::Format Usart1::format() const {
  const std::uint32_t cr1 = value(kCr1), cr2 = value(kCr2);
  constexpr unsigned kStop16[4] = {16, 8, 32, 24};  // STOP 00 1, 01 0.5, 10 2, 11 1.5
  return Format{(cr1 & kM0) ? 9u : 8u,
                static_cast<bool>(cr1 & kPce),
                static_cast<bool>(cr1 & kPs),
                static_cast<bool>(cr2 & kMsbfirst),
                static_cast<bool>(cr2 & kDatainv),
                static_cast<bool>(cr1 & kOver8),
                kStop16[(cr2 & kStop) >> 12]};
}

// The word as it goes on the line, first bit in bit 0: data (LSB or MSB first), then the
// parity bit, all inverted with DATAINV.
std::uint32_t Usart1::encode(const Format& f, std::uint32_t tdr) {
  const unsigned nd = f.word_bits - f.parity;
  const std::uint32_t data = tdr & ((1u << nd) - 1);
  std::uint32_t word = data;
  if (f.parity) word |= static_cast<std::uint32_t>((std::popcount(data) & 1) ^ f.odd) << nd;
  if (f.data_inv) word = ~word & ((1u << f.word_bits) - 1);
  if (!f.msb_first) return word;
  std::uint32_t line = word & ~((1u << nd) - 1);
  for (unsigned i = 0; i < nd; ++i) line |= ((word >> (nd - 1 - i)) & 1) << i;
  return line;
}

// The inverse: the value RDR shows (data with the parity bit above it) and the parity check.
std::uint32_t Usart1::decode(const Format& f, std::uint32_t line, bool& parity_error) {
  const unsigned nd = f.word_bits - f.parity;
  std::uint32_t word = line & ~((1u << nd) - 1);
  if (f.msb_first) {
    for (unsigned i = 0; i < nd; ++i) word |= ((line >> i) & 1) << (nd - 1 - i);
  } else {
    word = line;
  }
  if (f.data_inv) word = ~word & ((1u << f.word_bits) - 1);
  parity_error = f.parity && ((std::popcount(word) & 1) != static_cast<int>(f.odd));
  return word;
}

Time Usart1::bit_period() const {
  const std::uint32_t brr = value(kBrr) & 0xFFFF;
  const Time kernel = rcc_.usart1_kernel_period();
  if (kernel == 0 || !clocked()) return 0;
  if (!(value(kCr1) & kOver8)) return brr < 16 ? 0 : brr * kernel;  // BRR clocks a bit
  // 8x oversampling: BRR[2:0] holds USARTDIV[3:0] >> 1; a bit lasts USARTDIV / 2 clocks.
  const std::uint32_t div = (brr & 0xFFF0) | ((brr & 7) << 1);
  return div < 16 ? 0 : div * kernel / 2;
}

Time Usart1::frame_period(const Format& f, Time bit) const {
  return (1 + f.word_bits) * bit + f.stop16 * bit / 16;
}

bool Usart1::bit_time_ok(bool write) {
  if (bit_period() != 0) return true;
  if (rcc_.usart1_kernel_period() != 0) {
    if (!bad_brr_reported_)
      report(0x0C, write,
             "BRR " + std::to_string(value(kBrr)) + " is below 16 (as a divider): no frames");
    bad_brr_reported_ = true;
  } else {
    if (!bad_clock_reported_)
      report(0x0C, write, "the USART1 kernel clock does not run: no frames");
    bad_clock_reported_ = true;
  }
  return false;
}

bool Usart1::rx_enabled() const {
  return (value(kCr1) & (kUe | kRe)) == (kUe | kRe);
}
bool Usart1::tx_enabled() const {
  return (value(kCr1) & (kUe | kTe)) == (kUe | kTe);
}

void Usart1::update_irq() {
  const std::uint32_t isr = value(kIsr), cr1 = value(kCr1);
  const bool eie = value(kCr3) & kEie;
  const bool level = ((isr & kRxne) && (cr1 & kRxneie)) || ((isr & kOre) && (cr1 & kRxneie)) ||
                     ((isr & kTxe) && (cr1 & kTxeie)) || ((isr & kTc) && (cr1 & kTcie)) ||
                     ((isr & kPe) && (cr1 & kPeie)) || ((isr & (kFe | kNf | kOre)) && eie) ||
                     ((isr & kIdle) && (cr1 & kIdleie));
  if (level == irq_level_) return;
  irq_level_ = level;
  irq_.set_irq_line(kIrq, level);
}

// ---- transmitter ----

void Usart1::set_tx(bool logical_high) {
  tx_logical_ = logical_high;
  const bool high = logical_high != static_cast<bool>(value(kCr2) & kTxinv);
  const Level level =
      tx_busy_ || tx_enabled() ? (high ? Level::High : Level::Low) : Level::Floating;
  if (level == tx_level_) return;
  tx_level_ = level;
  if (tx_listener_) tx_listener_(level);
}

void Usart1::start_tx_if_ready() {
  if (tx_busy_ || !tdr_full_ || !tx_enabled()) return;
  if (!bit_time_ok(true)) return;
  const Format f = format();
  tx_frame_ = (1u << (f.word_bits + 1)) | (encode(f, tdr_) << 1);
  tx_nbits_ = 1 + f.word_bits;
  tx_stop16_ = f.stop16;
  tdr_full_ = false;
  value(kIsr) |= kTxe;
  tx_busy_ = true;
  tx_bit_time_ = bit_period();
  tx_start_ = sched_.now();
  tx_bit(0);
  update_irq();
}

// Drives bit `index` of the frame in the shift register (index tx_nbits_ is the stop bit);
// the index after the stop bit is the frame's end.
void Usart1::tx_bit(unsigned index) {
  tx_event_ = 0;
  if (index > tx_nbits_) {
    tx_busy_ = false;
    set_tx(true);  // releases the line if TE was cleared during the frame
    if (tdr_full_ && tx_enabled()) {
      start_tx_if_ready();
    } else {
      value(kIsr) |= kTc;
      update_irq();
    }
    return;
  }
  set_tx((tx_frame_ >> index) & 1);
  const Time next = index < tx_nbits_ ? (index + 1) * tx_bit_time_
                                      : tx_nbits_ * tx_bit_time_ + tx_stop16_ * tx_bit_time_ / 16;
  tx_event_ = sched_.at(tx_start_ + next, EventKind::UsartTxBit, index + 1);
}

// ---- receiver ----

void Usart1::set_rx_level(bool high) {
  if (high == rx_line_) return;
  rx_line_ = high;
  if (rx_state_ == RxState::Frame) {
    rx_edges_.push_back({sched_.now(), high});
    return;
  }
  const bool logical = high != static_cast<bool>(value(kCr2) & kRxinv);
  if (!logical && rx_enabled()) rx_start();
}

void Usart1::rx_start() {
  if (!bit_time_ok(false)) return;
  if (idle_event_) sched_.cancel(idle_event_);
  idle_event_ = 0;
  rx_state_ = RxState::Frame;
  rx_start_ = sched_.now();
  rx_bit_time_ = bit_period();
  rx_format_ = format();
  rx_shift_ = 0;
  rx_noise_ = false;
  rx_edges_.clear();
  rx_edges_.push_back({rx_start_, rx_line_});
  value(kIsr) |= kBusy;
  rx_event_ = sched_.at(rx_start_ + last_sample16(rx_format_.over8) * rx_bit_time_ / 16,
                        EventKind::UsartRxBit, 0);
}

bool Usart1::rx_at(Time t) const {
  bool level = rx_edges_.front().high;
  for (const Edge& e : rx_edges_) {
    if (e.t > t) break;
    level = e.high;
  }
  return level != static_cast<bool>(value(kCr2) & kRxinv);
}

// Evaluates bit `index` of the frame (0 start, then the word, then the first stop bit) from
// the majority of its three centre samples (16x: samples 8, 9, 10 of 16, sample k lying
// (k - 1) / 16 of a bit after the bit's start; 8x: samples 4, 5, 6 of 8), or from the middle
// sample alone with ONEBIT. Samples that disagree mark the frame noisy.
void Usart1::rx_bit(unsigned index) {
  rx_event_ = 0;
  const Time t0 = rx_start_;
  const Time bt = rx_bit_time_;
  const Format& f = rx_format_;
  auto sample = [&](unsigned pos16) { return rx_at(t0 + (16 * index + pos16) * bt / 16); };
  bool bit;
  if (value(kCr3) & kOnebit) {
    bit = sample(8);
  } else {
    const unsigned spread = f.over8 ? 2 : 1;
    const int highs = sample(8 - spread) + sample(8) + sample(8 + spread);
    bit = highs >= 2;
    if (highs == 1 || highs == 2) rx_noise_ = true;
  }
  if (index == 0) {
    if (bit) {  // the start bit did not hold: a glitch, not a frame
      rx_abort();
      return;
    }
  } else if (index <= f.word_bits) {
    rx_shift_ |= static_cast<std::uint32_t>(bit) << (index - 1);
  } else {
    const bool fe = !bit;
    rx_state_ = RxState::Idle;
    value(kIsr) &= ~kBusy;
    bool pe = false;
    const std::uint32_t word = decode(f, rx_shift_, pe);
    rx_deliver(static_cast<std::uint16_t>(word), fe, rx_noise_, pe);
    // Only edges from now on matter; a falling edge starts the next frame.
    rx_edges_.clear();
    return;
  }
  rx_event_ = sched_.at(t0 + (16 * (index + 1) + last_sample16(f.over8)) * bt / 16,
                        EventKind::UsartRxBit, index + 1);
}

void Usart1::rx_deliver(std::uint16_t word, bool fe, bool nf, bool pe) {
  std::uint32_t& isr = value(kIsr);
  const bool overrun = (isr & kRxne) && !(value(kCr3) & kOvrdis);
  if (rx_listener_) rx_listener_({word, overrun, fe, nf, pe});
  if (overrun) {
    isr |= kOre;  // the new word is lost, RDR keeps the older one
  } else {
    rdr_ = word;
    isr |= kRxne | (fe ? kFe : 0) | (nf ? kNf : 0) | (pe ? kPe : 0);
  }
  // IDLE: the line stays high for a whole frame after this one.
  idle_armed_ = true;
  const Time frame = frame_period(rx_format_, rx_bit_time_);
  idle_event_ = sched_.at(rx_start_ + 2 * frame, EventKind::UsartRxIdle);
  update_irq();
}

void Usart1::rx_idle() {
  idle_event_ = 0;
  if (idle_armed_ && rx_state_ == RxState::Idle && rx_enabled() &&
      rx_line_ != static_cast<bool>(value(kCr2) & kRxinv)) {
    value(kIsr) |= kIdle;
    idle_armed_ = false;
    update_irq();
  }
}

void Usart1::rx_abort() {
  if (rx_event_) sched_.cancel(rx_event_);
  rx_event_ = 0;
  rx_state_ = RxState::Idle;
  rx_edges_.clear();
  value(kIsr) &= ~kBusy;
}

// ---- control ----

void Usart1::schedule_acks() {
  if (ack_event_) sched_.cancel(ack_event_);
  ack_event_ = 0;
  const Time kernel = rcc_.usart1_kernel_period();
  if (kernel == 0) return;
  ack_event_ = sched_.after(kAckClocks * kernel, EventKind::UsartEnableAck);
}

void Usart1::enable_ack() {
  ack_event_ = 0;
  const std::uint32_t cr1 = value(kCr1);
  std::uint32_t& isr = value(kIsr);
  isr = (isr & ~(kTeack | kReack)) | ((cr1 & kUe) && (cr1 & kTe) ? kTeack : 0) |
        ((cr1 & kUe) && (cr1 & kRe) ? kReack : 0);
}

// Disabling the USART stops it at once and returns the status flags to their reset values.
void Usart1::disable() {
  for (Scheduler::Handle* h : {&tx_event_, &idle_event_, &ack_event_}) {
    if (*h) sched_.cancel(*h);
    *h = 0;
  }
  rx_abort();
  tx_busy_ = tdr_full_ = false;
  idle_armed_ = false;
  value(kIsr) = kTc | kTxe;
  set_tx(true);
}

std::uint32_t Usart1::on_read(int idx, std::uint32_t stored) {
  if (idx == kRdr) {
    value(kIsr) &= ~kRxne;
    update_irq();
    return rdr_;
  }
  return idx == kTdr ? tdr_ : stored;
}

// RDR without clearing RXNE.
std::uint32_t Usart1::on_peek(int idx, std::uint32_t stored) {
  return idx == kRdr ? rdr_ : idx == kTdr ? tdr_ : stored;
}

void Usart1::on_write(int idx, std::uint32_t offset, const RegWrite& w) {
  const bool ue = (idx == kCr1 ? w.old : value(kCr1)) & kUe;  // UE before this write
  const std::uint32_t changed = w.old ^ w.now;
  std::uint32_t& isr = value(kIsr);
  switch (idx) {
    case kCr1:
      if (ue && (w.now & kUe) && (changed & (kPs | kPce | kM0 | kOver8)))
        report(offset, true, "CR1 frame format changed while UE = 1");
      if ((w.now & kOver8) && (value(kBrr) & 8))
        report(offset, true, "BRR bit 3 must be 0 with OVER8 = 1");
      if ((w.old & kUe) && !(w.now & kUe)) {
        disable();
      } else if ((changed & kRe) && !(w.now & kRe)) {
        rx_abort();
      }
      if (changed & (kUe | kTe | kRe)) schedule_acks();
      set_tx(tx_logical_);  // the output drives only while enabled
      start_tx_if_ready();
      break;
    case kCr2:
      if (ue && changed) report(offset, true, "CR2 written while UE = 1");
      set_tx(tx_logical_);  // TXINV applies at once
      break;
    case kCr3:
      if (ue && (changed & (kOnebit | kOvrdis)))
        report(offset, true, "CR3 ONEBIT/OVRDIS written while UE = 1");
      break;
    case kBrr:
      if (ue && changed) report(offset, true, "BRR written while UE = 1");
      bad_brr_reported_ = bad_clock_reported_ = false;
      break;
    case kRqr:
      if (w.word & kRxfrq) isr &= ~kRxne;
      if (w.word & kTxfrq) {
        tdr_full_ = false;
        isr |= kTxe;
      }
      break;
    case kIcr:
      isr &= ~(w.word & kIcrBits);
      break;
    case kTdr:
      if (tdr_full_)
        report(offset, true, "TDR written while TXE = 0: the queued byte is overwritten");
      tdr_ = static_cast<std::uint16_t>(w.now);
      tdr_full_ = true;
      isr &= ~(kTxe | kTc);
      start_tx_if_ready();
      break;
    default:
      break;
  }
  update_irq();
}

// The frame in each shift register, the line changes the receiver still samples and the
// events it waits for; the TX level as it is (a load drives no pin).
void Usart1::save_model(StateWriter& w) const {
  w.u16(rdr_);
  w.u16(tdr_);
  w.b(tdr_full_);
  w.b(tx_busy_);
  w.u32(tx_frame_);
  w.u32(tx_nbits_);
  w.u32(tx_stop16_);
  w.u64(tx_bit_time_);
  w.u64(tx_start_);
  w.u64(tx_event_);
  w.b(tx_logical_);
  w.e(tx_level_);
  w.b(rx_line_);
  w.e(rx_state_);
  w.u64(rx_start_);
  w.u64(rx_bit_time_);
  w.u32(rx_shift_);
  const Format& f = rx_format_;
  w.u32(f.word_bits);
  for (const bool b : {f.parity, f.odd, f.msb_first, f.data_inv, f.over8}) w.b(b);
  w.u32(f.stop16);
  w.b(rx_noise_);
  w.b(bad_clock_reported_);
  w.u64(rx_edges_.size());
  for (const Edge& e : rx_edges_) {
    w.u64(e.t);
    w.b(e.high);
  }
  w.u64(rx_event_);
  w.u64(idle_event_);
  w.b(idle_armed_);
  w.u64(ack_event_);
  w.b(bad_brr_reported_);
  w.b(irq_level_);
}

void Usart1::load_model(StateReader& r) {
  const std::uint16_t rdr = r.u16(), tdr = r.u16();
  const bool tdr_full = r.b(), tx_busy = r.b();
  const std::uint32_t tx_frame = r.u32(), tx_nbits = r.u32(), tx_stop16 = r.u32();
  const Time tx_bit_time = r.u64(), tx_start = r.u64();
  const Scheduler::Handle tx_event = r.u64();
  const bool tx_logical = r.b();
  const Level tx_level = r.e(Level::Floating);
  const bool rx_line = r.b();
  const RxState rx_state = r.e(RxState::Frame);
  const Time rx_start = r.u64(), rx_bit_time = r.u64();
  const std::uint32_t rx_shift = r.u32();
  Format f{};
  f.word_bits = r.u32();
  for (bool* b : {&f.parity, &f.odd, &f.msb_first, &f.data_inv, &f.over8}) *b = r.b();
  f.stop16 = r.u32();
  // Frames have a start bit, 8 or 9 word bits and at most 2 stop bits.
  // (Before the first frame the receiver's format is all zero.)
  if (tx_nbits > 10 || tx_stop16 > 32 || f.word_bits > 9 || f.stop16 > 32 ||
      (rx_state == RxState::Frame && f.word_bits < 8))
    r.fail("frame format out of range");
  const bool rx_noise = r.b(), bad_clock_reported = r.b();
  std::vector<Edge> edges(r.count(9));
  for (Edge& e : edges) {
    e.t = r.u64();
    e.high = r.b();
  }
  if (rx_state == RxState::Frame && edges.empty()) r.fail("a frame in progress without its line");
  const Scheduler::Handle rx_event = r.u64(), idle_event = r.u64();
  const bool idle_armed = r.b();
  const Scheduler::Handle ack_event = r.u64();
  const bool bad_brr_reported = r.b(), irq_level = r.b();
  // The bit events index the frames above; the receiver's samples a frame in progress.
  for (const Event& e : sched_.pending()) {
    if ((e.kind == EventKind::UsartTxBit && e.arg > tx_nbits + 1) ||
        (e.kind == EventKind::UsartRxBit && e.arg > f.word_bits + 1))
      r.fail("a pending bit event past its frame");
    if (e.kind == EventKind::UsartRxBit && rx_state != RxState::Frame)
      r.fail("a pending receive bit event with no frame in progress");
  }
  rdr_ = rdr;
  tdr_ = tdr;
  tdr_full_ = tdr_full;
  tx_busy_ = tx_busy;
  tx_frame_ = tx_frame;
  tx_nbits_ = tx_nbits;
  tx_stop16_ = tx_stop16;
  tx_bit_time_ = tx_bit_time;
  tx_start_ = tx_start;
  tx_event_ = tx_event;
  tx_logical_ = tx_logical;
  tx_level_ = tx_level;
  rx_line_ = rx_line;
  rx_state_ = rx_state;
  rx_start_ = rx_start;
  rx_bit_time_ = rx_bit_time;
  rx_shift_ = rx_shift;
  rx_format_ = f;
  rx_noise_ = rx_noise;
  bad_clock_reported_ = bad_clock_reported;
  rx_edges_ = std::move(edges);
  rx_event_ = rx_event;
  idle_event_ = idle_event;
  idle_armed_ = idle_armed;
  ack_event_ = ack_event;
  bad_brr_reported_ = bad_brr_reported;
  irq_level_ = irq_level;
}
}  // namespace sim
