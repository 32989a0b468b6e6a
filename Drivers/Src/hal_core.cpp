// Driver layer: start-up, the millisecond tick and the interrupt controller.
#include "hal_internal.h"

namespace {
volatile uint32_t tick_ms;  // advanced by SysTick every millisecond
}

uint32_t hal_tick_priority = TICK_INT_PRIORITY;

#if defined(BOARD_HOST)
extern "C" {
void (*host_tick_hook)(void) = nullptr;
}
#endif

HAL_StatusTypeDef hal_init_tick(uint32_t priority) {
  constexpr uint32_t ticks_per_second = 1000;
  const uint32_t clock = SystemCoreClock;
  if (clock < ticks_per_second || clock / ticks_per_second - 1 > SysTick_RVR_RELOAD) {
    return HAL_ERROR;
  }
  SysTick->RVR = clock / ticks_per_second - 1;
  HAL_NVIC_SetPriority(SysTick_IRQn, priority, 0);
  SysTick->CVR = 0;
  SysTick->CSR = SysTick_CSR_CLKSOURCE | SysTick_CSR_TICKINT | SysTick_CSR_ENABLE;
  hal_tick_priority = priority;
  return HAL_OK;
}

extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
#if PREFETCH_ENABLE
  FLASH->ACR = FLASH->ACR | FLASH_ACR_PRFTBE;
#endif
  const HAL_StatusTypeDef status = hal_init_tick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return status;
}

void HAL_IncTick(void) {
  tick_ms = tick_ms + 1;
}  // only SysTick writes it

uint32_t HAL_GetTick(void) {
#if defined(BOARD_HOST)
  if (host_tick_hook) host_tick_hook();
#endif
  return tick_ms;
}

void HAL_NVIC_SetPriority(IRQn_Type irq, uint32_t preempt, uint32_t sub) {
  (void)sub;  // this core has no sub-priority bits
  const uint32_t value = (preempt & ((1u << NVIC_PRIO_BITS) - 1)) << (8 - NVIC_PRIO_BITS);
  volatile uint32_t* reg;
  uint32_t byte;
  if (irq >= 0) {
    reg = &NVIC->IPR[irq >> 2];
    byte = irq & 3;
  } else {
    const int exception = irq + 16;
    if (exception < 11) return;              // reset, NMI and hard fault have fixed priorities
    reg = &SCB->SHPR[(exception >> 2) - 2];  // SVCall: SHPR2; PendSV, SysTick: SHPR3
    byte = exception & 3;
  }
  const uint32_t shift = byte * 8;
  *reg = (*reg & ~(0xFFu << shift)) | (value << shift);  // word access only
}

void HAL_NVIC_EnableIRQ(IRQn_Type irq) {
  if (irq >= 0) NVIC->ISER = 1u << (irq & 31);
}
}  // extern "C"
