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
      exti_(irq, report_),
      iwdg_(sched, rcc_, report_),
      crc_(report_),
      pwr_(pwr_registers(), report_),
      dbgmcu_(dbgmcu_registers(), report_),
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
          {.name = "EXTI",   .base = 0x4001'0400,                       .model = &exti_},
          {.name = "IWDG",   .base = 0x4000'3000,                       .model = &iwdg_},
          {.name = "CRC",    .base = 0x4002'3000, .gate = Gate::Crc,    .model = &crc_},
          {.name = "PWR",    .base = 0x4000'7000, .gate = Gate::Pwr,    .model = &pwr_},
          {.name = "DBGMCU", .base = 0x4001'5800,                       .model = &dbgmcu_},
      },
      sysmem_(report_) {
  // The blocks of the part that are not modelled.
  struct Absent {
    const char* name;
    std::uint32_t base;
  };
  static constexpr Absent kAbsent[] = {
      {"TIM3",   0x4000'0400}, {"TIM14",  0x4000'2000}, {"RTC",    0x4000'2800},
      {"WWDG",   0x4000'2C00}, {"SPI2",   0x4000'3800}, {"USART2", 0x4000'4400},
      {"I2C1",   0x4000'5400}, {"I2C2",   0x4000'5800}, {"ADC",    0x4001'2400},
      {"TIM1",   0x4001'2C00}, {"SPI1",   0x4001'3000}, {"TIM15",  0x4001'4000},
      {"TIM16",  0x4001'4400}, {"TIM17",  0x4001'4800}, {"DMA",    0x4002'0000},
      {"GPIOD",  0x4800'0C00},
  };
  // clang-format on
  for (const Absent& a : kAbsent)
    placeholders_.emplace_back(a.name, a.base, 0x400, placeholder_registers(a.name), report_);
  for (const Device& d : devices_)
    d.model->place(d.name, d.base, d.size, d.gate ? rcc_.gate(*d.gate) : ClockGate{});
  rcc_.add_listener([this] {
    flash_.check_latency();
    tim6_.clock_changed();
    usart1_.clock_changed();
  });
  rcc_.on_block_reset([this](Gate g) { reset_block(g); });
  syscfg_.on_exti_route([this] { feed_exti(false); });
  for (unsigned i = 0; i < kPortCount; ++i) {
    const Port port = static_cast<Port>(i);
    gpio_[i].set_listener([this, port](unsigned pin, Level level, const PinDrive& drive) {
      pin_changed(port, pin, level, drive);
    });
    gpio_[i].set_latch_listener([this, port](std::uint16_t odr) {
      if (latch_listener_) latch_listener_(port, odr);
    });
  }
  usart1_.set_tx_listener([this](Level level) { drive_tx(level); });
  drive_tx(usart1_.tx_level());
  reset();  // the models' clock-dependent state, now that they know their gates
}

void Peripherals::map(const MapFn& map_device) {
  for (const Device& d : devices_) map_device(d.base, d.size, d.model);
  for (Placeholder& p : placeholders_) map_device(p.base(), p.size(), &p);
  map_device(SystemMemory::kBase, SystemMemory::kSize, &sysmem_);
}

void Peripherals::set_strict(const std::function<void()>& bus_fault) {
  for (Placeholder& p : placeholders_) p.set_strict(bus_fault);
  sysmem_.set_strict(bus_fault);
}

void Peripherals::reset() {
  for (const Device& d : devices_) d.model->reset();
  flash_.check_latency();
  feed_rx();
  feed_exti(false);
}

void Peripherals::save(StateWriter& w) const {
  w.begin("peripherals", 1);
  for (const Device& d : devices_) d.model->save(w);
  for (const Placeholder& p : placeholders_) p.save(w);
  w.end();
}

void Peripherals::load(StateReader& r) {
  r.begin("peripherals", 1);
  for (const Device& d : devices_) d.model->load(r);
  for (Placeholder& p : placeholders_) p.load(r);
  r.end();
}

// A reset line of RCC: the block of that gate back to its reset state.
void Peripherals::reset_block(Gate g) {
  for (const Device& d : devices_)
    if (d.gate == g) d.model->reset();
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

// Each TX pin shows the level only while its AFR field selects USART1 (Gpio checks).
void Peripherals::drive_tx(Level level) {
  for (const AfPin& t : kUsartTxPins) gpio(t.port).set_af_output(t.pin, level, t.af);
}

// USART1 RX sees the pins joined to it, low while any of them is low; otherwise an idle line.
void Peripherals::feed_rx() {
  bool high = true;
  for (const AfPin& r : kUsartRxPins) {
    const Gpio& g = gpio(r.port);
    const PinDrive d = g.drive(r.pin);
    if (d.mode == PinMode::Alternate && d.af == r.af && g.level(r.pin) == Level::Low) high = false;
  }
  usart1_.set_rx_level(high);
}

// The port codes EXTICR uses for A, B, C and F.
constexpr unsigned kExtiCode[kPortCount] = {0, 1, 2, 5};

void Peripherals::feed_exti(bool edges, std::uint16_t lines) {
  for (unsigned line = 0; line < Exti::kLines; ++line) {
    if (!(lines & (1u << line))) continue;
    const unsigned code = syscfg_.exti_port(line);
    bool high = false;  // GPIOD's pins and reserved codes read low
    for (unsigned p = 0; p < kPortCount; ++p)
      if (kExtiCode[p] == code) high = gpio_[p].idr() & (1u << line);
    exti_.set_input(line, high, edges);
  }
}

void Peripherals::pin_changed(Port port, unsigned pin, Level level, const PinDrive& drive) {
  for (const AfPin& r : kUsartRxPins)
    if (port == r.port && pin == r.pin) feed_rx();
  if (syscfg_.exti_port(pin) == kExtiCode[static_cast<unsigned>(port)])
    feed_exti(true, static_cast<std::uint16_t>(1u << pin));
  if (pin_listener_) pin_listener_(port, pin, level, drive);
}

}  // namespace sim
