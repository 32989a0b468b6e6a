// All peripheral blocks of the chip in one place: the models and the placeholders for what is
// not modelled, their mapping on the bus, the wiring between them (clocks into TIM6/USART1,
// USART1 onto the pins that select it, the pins into EXTI, the reset lines) and the hooks the
// board uses.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "periph/crc.h"
#include "periph/exti.h"
#include "periph/flash.h"
#include "periph/gpio.h"
#include "periph/iwdg.h"
#include "periph/placeholder.h"
#include "periph/problem.h"
#include "periph/rcc.h"
#include "periph/simple.h"
#include "periph/syscfg.h"
#include "periph/system_memory.h"
#include "periph/tim6.h"
#include "periph/usart1.h"
#include "soc/mmio.h"
#include "soc/scheduler.h"

namespace sim {

class Peripherals {
 public:
  using MapFn = std::function<void(std::uint32_t base, std::uint32_t size, MmioDevice* dev)>;
  using PinListener =
      std::function<void(Port port, unsigned pin, Level level, const PinDrive& drive)>;
  using LatchListener = std::function<void(Port port, std::uint16_t odr)>;

  // One row of the device list: a model, the register window it answers at and the bus
  // clock that gates it (none: always clocked).
  struct Device {
    const char* name = "";
    std::uint32_t base = 0;
    std::uint32_t size = 0x400;  // every block of this chip's peripheral space is 1 KiB
    std::optional<Gate> gate = std::nullopt;
    RegisterDevice* model = nullptr;
  };

  // A pin that can carry a USART1 signal: joined to it while its MODER field selects the
  // alternate function and its AFR field selects `af`.
  struct AfPin {
    Port port;
    unsigned pin;
    std::uint8_t af;
  };
  // TX on PA9 (AF1) or PB6 (AF0); RX on PA10 (AF1) or PB7 (AF0).
  static constexpr AfPin kUsartTxPins[] = {{Port::A, 9, 1}, {Port::B, 6, 0}};
  static constexpr AfPin kUsartRxPins[] = {{Port::A, 10, 1}, {Port::B, 7, 0}};

  Peripherals(Scheduler& sched, IrqSink& irq);
  Peripherals(const Peripherals&) = delete;
  Peripherals& operator=(const Peripherals&) = delete;

  // Maps every block: the models, the placeholders and the system memory window.
  void map(const MapFn& map_device);
  // The device list, in reset order.
  std::span<const Device> devices() const { return devices_; }
  // The blocks present on the part but not modelled, in address order.
  const std::deque<Placeholder>& placeholders() const { return placeholders_; }
  // Strict mode: an access to a placeholder (or to the boot loader's code) calls `bus_fault`
  // after its report; empty turns strict mode off.
  void set_strict(const std::function<void()>& bus_fault);
  // Chip reset: every model back to reset values (fault settings and board drive stay).
  void reset();
  // Every model and placeholder as data, in device-list order, in one section. Load after the
  // scheduler (the models check their events against it); it calls no listener. StateError
  // names the device of a damaged section.
  void save(StateWriter& w) const;
  void load(StateReader& r);

  Rcc& rcc() { return rcc_; }
  Flash& flash() { return flash_; }
  Syscfg& syscfg() { return syscfg_; }
  Gpio& gpio(Port p) { return gpio_[static_cast<unsigned>(p)]; }
  const Gpio& gpio(Port p) const { return gpio_[static_cast<unsigned>(p)]; }
  Tim6& tim6() { return tim6_; }
  Usart1& usart1() { return usart1_; }
  Exti& exti() { return exti_; }
  Iwdg& iwdg() { return iwdg_; }
  Crc& crc() { return crc_; }

  // Every reported access problem (unclocked, unknown offset, read-only, misconfiguration).
  void on_access_problem(ProblemSink sink) { report_.set_sink(std::move(sink)); }
  // Adds a listener for a change of a derived clock or a clock enable (wire the core's
  // cycle period here); listeners run after the models' own updates.
  void on_clock_change(std::function<void()> cb) { rcc_.add_listener(std::move(cb)); }
  // A pin's resolved level or drive changed, on any port. Use this rather than
  // Gpio::set_listener, which the aggregate owns.
  void on_pin_change(PinListener cb) { pin_listener_ = std::move(cb); }
  // A write (ODR, BSRR, BRR) or a chip reset changed a port's output latch; `odr` is its
  // new value. The latch of a pin that is not an output shows on no pin.
  void on_output_latch(LatchListener cb) { latch_listener_ = std::move(cb); }
  void on_remap(std::function<void(bool sram_at_zero)> cb) { syscfg_.on_remap(std::move(cb)); }
  // USART1's transmit level drives every pin of kUsartTxPins that selects it. Its receive
  // input follows the resolved level of the pins of kUsartRxPins that select it: with none,
  // an idle high line; with both, one input joined to two pins, low while either is low (a
  // floating pin reads high). The board drives the line with
  // gpio(Port::A).set_external(10, External::DrivenLow / DrivenHigh).

  // Fault injection for the command line.
  void set_pll_never_locks(bool on) { rcc_.set_pll_never_locks(on); }
  // The PLL already locked and running as the system clock, with the flash latency a boot
  // stage would have set for it; returns false for an impossible setting.
  bool preset_pll_running(PllSource src, unsigned mul, unsigned prediv);

 private:
  void pin_changed(Port port, unsigned pin, Level level, const PinDrive& drive);
  void drive_tx(Level level);
  void feed_rx();
  // EXTI line inputs from the pins EXTICR selects; `edges` false after a routing change.
  void feed_exti(bool edges, std::uint16_t lines = 0xFFFF);
  void reset_block(Gate g);

  Reporter report_;
  Rcc rcc_;
  Flash flash_;
  Syscfg syscfg_;
  Gpio gpio_[kPortCount];
  Tim6 tim6_;
  Usart1 usart1_;
  Exti exti_;
  Iwdg iwdg_;
  Crc crc_;
  SimpleDevice pwr_, dbgmcu_;
  std::vector<Device> devices_;
  std::deque<Placeholder> placeholders_;
  SystemMemory sysmem_;
  PinListener pin_listener_;
  LatchListener latch_listener_;
};

}  // namespace sim
