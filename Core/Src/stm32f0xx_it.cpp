// Exception and interrupt handlers: each returns, stops, or forwards to the driver.
#include "main.h"

extern "C" {

void NMI_Handler(void) {}

void HardFault_Handler(void) {
  for (;;) __asm volatile("");  // stop here until the next reset
}

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) {
  HAL_IncTick();
}

void TIM6_IRQHandler(void) {
  HAL_TIM_IRQHandler(&htim6);
}

void USART1_IRQHandler(void) {
  HAL_UART_IRQHandler(&huart1);
}

}  // extern "C"
