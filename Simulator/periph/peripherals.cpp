// The peripheral aggregate: owns the models and wires them to each other.
#include "periph/peripherals.h"

namespace sim {

Peripherals::Peripherals(Scheduler& sched, IrqSink& irq)
    : report_(sched),
      rcc_(sched, report_),
      flash_(rcc_, report_),
      syscfg_(rcc_, report_),
      gpio_{Gpio(Port::A, rcc_, report_), Gpio(Port::B, rcc_, report_),
            Gpio(Port::C, rcc_, report_), Gpio(Port::F, rcc_, report_)},
      tim6_(sched, rcc_, irq, report_),
      usart1_(sched, rcc_, irq, report_) {
  rcc_.add_listener([this] {
    flash_.check_latency();
    tim6_.clock_changed();
    usart1_.clock_changed();
  });
  for (unsigned i = 0; i < kPortCount; ++i) {
    const Port port = static_cast<Port>(i);
    gpio_[i].set_listener([this, port](unsigned pin, Level level, const PinDrive& drive) {
      pin_changed(port, pin, level, drive);
    });
  }
  usart1_.set_tx_listener([this](Level level) {
    gpio(Port::A).set_af_output(kTxPin, level, kUsartAf);
    if (usart_tx_listener_) usart_tx_listener_(level);
  });
  gpio(Port::A).set_af_output(kTxPin, usart1_.tx_level(), kUsartAf);
}

void Peripherals::map(const MapFn& map_device) {
  map_device(Rcc::kBase, Rcc::kSize, &rcc_);
  map_device(Flash::kBase, Flash::kSize, &flash_);
  map_device(Syscfg::kBase, Syscfg::kSize, &syscfg_);
  for (unsigned i = 0; i < kPortCount; ++i)
    map_device(Gpio::base_of(static_cast<Port>(i)), Gpio::kSize, &gpio_[i]);
  map_device(Tim6::kBase, Tim6::kSize, &tim6_);
  map_device(Usart1::kBase, Usart1::kSize, &usart1_);
}

void Peripherals::reset() {
  flash_.reset();
  if (preset_) flash_.preset_latency(preset_ws_);
  rcc_.reset();
  syscfg_.reset();
  for (Gpio& g : gpio_) g.reset();
  tim6_.reset();
  usart1_.reset();
  flash_.check_latency();
  feed_rx();
}

bool Peripherals::preset_pll_running(PllSource src, unsigned mul, unsigned prediv) {
  // The boot stage raised the latency before switching to a PLL above 24 MHz.
  const unsigned ws = Rcc::kHsiHz / 2 * mul > Flash::kZeroWaitMaxHz ? 1 : 0;
  const unsigned old_ws = flash_.wait_states();
  flash_.preset_latency(ws);
  if (!rcc_.preset_pll_running(src, mul, prediv)) {
    flash_.preset_latency(old_ws);
    return false;
  }
  preset_ = true;
  preset_ws_ = ws;
  return true;
}

// USART1 RX sees PA10 while PA10 is its alternate function; otherwise an idle line.
void Peripherals::feed_rx() {
  const Gpio& a = gpio_[0];
  const PinDrive d = a.drive(kRxPin);
  const bool routed = d.mode == PinMode::Alternate && d.af == kUsartAf;
  usart1_.set_rx_level(!routed || a.level(kRxPin) != Level::Low);
}

void Peripherals::pin_changed(Port port, unsigned pin, Level level, const PinDrive& drive) {
  if (port == Port::A && pin == kRxPin) feed_rx();
  if (pin_listener_) pin_listener_(port, pin, level, drive);
}

}  // namespace sim
