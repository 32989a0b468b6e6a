// Helpers shared by the driver sources: tick set-up, flag waits, the serial kernel clock.
#pragma once

#include <cstdint>

#include "hal.h"

// Wait limits (ms of the tick) of the oscillator, clock-switch and serial-enable steps.
inline constexpr uint32_t HSI_TIMEOUT_MS = 2;
inline constexpr uint32_t PLL_TIMEOUT_MS = 2;
inline constexpr uint32_t CLOCKSWITCH_TIMEOUT_MS = 5000;
inline constexpr uint32_t UART_ENABLE_ACK_TIMEOUT_MS = 0x1FFFFFF;

// Programs SysTick for 1 ms interrupts from SystemCoreClock at the given priority.
HAL_StatusTypeDef hal_init_tick(uint32_t priority);

// The priority the tick was last set up with; the clock step keeps it.
extern uint32_t hal_tick_priority;

// USART1's kernel clock in Hz, from the source that RCC CFGR3 USART1SW selects.
uint32_t hal_usart1_kernel_clock();

// Waits until (reg & mask) == want. False once more than timeout_ms ticks have passed since
// start with the condition still unmet; HAL_MAX_DELAY waits for ever, 0 does not wait.
template <class Reg>
bool hal_wait(const Reg& reg, uint32_t mask, uint32_t want, uint32_t start, uint32_t timeout_ms) {
  while ((reg & mask) != want) {
    if (timeout_ms == HAL_MAX_DELAY) continue;
    if (timeout_ms == 0 || HAL_GetTick() - start > timeout_ms) {
      return (reg & mask) == want;  // the flag may have come while the tick was read
    }
  }
  return true;
}
