// The peripheral aggregate: owns the models, places them on the bus and wires them to each
// other.
#include "periph/peripherals.h"

namespace sim {

Peripherals::Peripherals(Scheduler& sched, IrqSink& irq)
    : report_(sched),
      rcc_(sched, report_),
      flash_(rcc_, report_),
      syscfg_(report_),
      gpio_{Gpio(Port::A, report_), Gpio(Port::B, report_), Gpio(Port::C, report_),
            Gpio(Port::F, report_)},
      tim6_(sched, rcc_, irq, report_),
      usart1_(sched, rcc_, irq, report_),
      // The device list. Reset runs in this order: FLASH before RCC, so that the clock
      // check after RCC's reset sees the latency of this reset, not the last run's.
      // clang-format off
      devices_{
          {.name = "FLASH",  .base = 0x4002'2000,                       .model = &flash_},
          {.name = "RCC",    .base = 0x4002'1000,                       .model = &rcc_},
          {.name = "SYSCFG", .base = 0x4001'0000, .gate = Gate::Syscfg, .model = &syscfg_},
          {.name = "GPIOA",  .base = 0x4800'0000, .gate = Gate::GpioA,  .model = &gpio_[0]},
          {.name = "GPIOB",  .base = 0x4800'0400, .gate = Gate::GpioB,  .model = &gpio_[1]},
          {.name = "GPIOC",  .base = 0x4800'0800, .gate = Gate::GpioC,  .model = &gpio_[2]},
          {.name = "GPIOF",  .base = 0x4800'1400, .gate = Gate::GpioF,  .model = &gpio_[3]},
          {.name = "TIM6",   .base = 0x4000'1000, .gate = Gate::Tim6,   .model = &tim6_},
          {.name = "USART1", .base = 0x4001'3800, .gate = Gate::Usart1, .model = &usart1_},
      } {
  // clang-format on
  for (const Device& d : devices_)
    d.model->place(d.name, d.base, d.size, d.gate ? rcc_.gate(*d.gate) : ClockGate{});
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
    gpio_[i].set_latch_listener([this, port](std::uint16_t odr) {
      if (latch_listener_) latch_listener_(port, odr);
    });
  }
  usart1_.set_tx_listener([this](Level level) {
    gpio(Port::A).set_af_output(kTxPin, level, kUsartAf);
    if (usart_tx_listener_) usart_tx_listener_(level);
  });
  gpio(Port::A).set_af_output(kTxPin, usart1_.tx_level(), kUsartAf);
  reset();  // the models' clock-dependent state, now that they know their gates
}

void Peripherals::map(const MapFn& map_device) {
  for (const Device& d : devices_) map_device(d.base, d.size, d.model);
}

void Peripherals::reset() {
  for (const Device& d : devices_) d.model->reset();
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
  flash_.keep_latency(ws);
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
