// Shared test bench: the peripheral aggregate on a real scheduler, a fake interrupt
// controller, register access by address and the firmware's clock bring-up.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "periph/peripherals.h"

namespace sim::test {

struct FakeIrq : IrqSink {
  std::map<unsigned, bool> lines;
  void set_irq_line(unsigned irq, bool level) override { lines[irq] = level; }
  bool line(unsigned irq) const {
    auto it = lines.find(irq);
    return it != lines.end() && it->second;
  }
};

namespace reg {
inline constexpr std::uint32_t kRccCr = 0x40021000, kRccCfgr = 0x40021004, kRccAhbenr = 0x40021014,
                               kRccApb2enr = 0x40021018, kRccApb1enr = 0x4002101C,
                               kRccCfgr2 = 0x4002102C, kRccCfgr3 = 0x40021030,
                               kFlashAcr = 0x40022000, kSyscfgCfgr1 = 0x40010000;
inline constexpr std::uint32_t kGpioA = 0x48000000, kGpioB = 0x48000400, kGpioC = 0x48000800,
                               kGpioF = 0x48001400;
inline constexpr std::uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C,
                               kIdr = 0x10, kOdr = 0x14, kBsrr = 0x18, kLckr = 0x1C, kAfrl = 0x20,
                               kAfrh = 0x24, kBrr = 0x28;
inline constexpr std::uint32_t kTim6 = 0x40001000, kTimCr1 = kTim6 + 0x00, kTimDier = kTim6 + 0x0C,
                               kTimSr = kTim6 + 0x10, kTimEgr = kTim6 + 0x14,
                               kTimCnt = kTim6 + 0x24, kTimPsc = kTim6 + 0x28,
                               kTimArr = kTim6 + 0x2C;
inline constexpr std::uint32_t kUsart = 0x40013800, kCr1 = kUsart + 0x00, kCr2 = kUsart + 0x04,
                               kCr3 = kUsart + 0x08, kBrrU = kUsart + 0x0C, kRqr = kUsart + 0x18,
                               kIsr = kUsart + 0x1C, kIcr = kUsart + 0x20, kRdr = kUsart + 0x24,
                               kTdr = kUsart + 0x28;
}  // namespace reg

class PeriphTest : public ::testing::Test {
 protected:
  PeriphTest() {
    p.on_access_problem([this](const AccessProblem& pr) {
      problems.push_back(pr);
      if (print_problems)
        std::printf("problem: %s 0x%08X %s\n", pr.peripheral, pr.address, pr.what.c_str());
    });
    p.map([this](std::uint32_t base, std::uint32_t size, MmioDevice* dev) {
      windows.push_back({base, size, dev});
    });
  }

  std::uint32_t rd(std::uint32_t addr, unsigned size = 4) {
    for (const auto& w : windows)
      if (addr >= w.base && addr < w.base + w.size) return w.dev->read(addr - w.base, size);
    ADD_FAILURE() << "no device at " << std::hex << addr;
    return 0;
  }
  void wr(std::uint32_t addr, std::uint32_t value, unsigned size = 4) {
    for (const auto& w : windows)
      if (addr >= w.base && addr < w.base + w.size) return w.dev->write(addr - w.base, value, size);
    ADD_FAILURE() << "no device at " << std::hex << addr;
  }
  // A clock enable as the firmware does it: read-modify-write, then a read-back.
  void enable(std::uint32_t addr, unsigned bit) {
    wr(addr, rd(addr) | (1u << bit));
    (void)rd(addr);
  }
  void modify(std::uint32_t addr, std::uint32_t clear, std::uint32_t set) {
    wr(addr, (rd(addr) & ~clear) | set);
  }

  void run_until(Time t) {
    while (sched.next_time() <= t) {
      sched.advance_to(sched.next_time());
      sched.fire_due();
    }
    sched.advance_to(t);
  }
  void run_for(Time d) { run_until(sched.now() + d); }
  // Polls like a driver loop with a time-out; true when (reg & mask) == want in time.
  bool wait_for(std::uint32_t addr, std::uint32_t mask, std::uint32_t want, Time limit) {
    const Time end = sched.now() + limit;
    while ((rd(addr) & mask) != want) {
      if (sched.now() >= end) return false;
      run_for(kTicksPerUs);
    }
    return true;
  }

  // The firmware's clock set-up: PLL HSI/2 x12, one wait state, SYSCLK = PLL, AHB /1,
  // APB /16, USART1 from PCLK. Returns whether the PLL was found ready (false: the clock
  // step gave up before the switch, as on a PLL that never locks).
  bool bring_up_clocks() {
    wr(reg::kFlashAcr, rd(reg::kFlashAcr) | 0x10);  // prefetch on
    modify(reg::kRccCfgr, 0x3F8000, 0x00280000);    // PLLSRC HSI/2, PLLMUL x12
    modify(reg::kRccCfgr2, 0xF, 0);                 // PREDIV /1
    modify(reg::kRccCr, 0, 1u << 24);               // PLLON
    const bool locked = wait_for(reg::kRccCr, 1u << 25, 1u << 25, 2 * kTicksPerMs);
    modify(reg::kFlashAcr, 0x7, 1);       // latency before the switch
    modify(reg::kRccCfgr, 0x700, 0x700);  // APB /16 while switching
    modify(reg::kRccCfgr, 0xF0, 0);       // AHB /1
    if (!locked) return false;
    modify(reg::kRccCfgr, 0x3, 0x2);  // SW = PLL
    EXPECT_TRUE(wait_for(reg::kRccCfgr, 0xC, 0x8, kTicksPerMs));
    modify(reg::kRccCfgr, 0x700, 0x700);
    modify(reg::kRccCfgr3, 0x3, 0);
    return true;
  }

  bool reported(const std::string& periph, const std::string& fragment) const {
    for (const auto& pr : problems)
      if (periph == pr.peripheral && pr.what.find(fragment) != std::string::npos) return true;
    return false;
  }

  struct Window {
    std::uint32_t base, size;
    MmioDevice* dev;
  };
  Scheduler sched;
  FakeIrq irq;
  Peripherals p{sched, irq};
  std::vector<AccessProblem> problems;
  std::vector<Window> windows;
  bool print_problems = std::getenv("PERIPH_PRINT_PROBLEMS") != nullptr;
};

}  // namespace sim::test
