// Low-level set-up hooks the driver calls back: peripheral clocks, pins and interrupts.
#include "hal.h"

extern "C" {

void HAL_MspInit(void) {
  RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_SYSCFGEN;
  reg_read_back(RCC->APB2ENR);
  RCC->APB1ENR = RCC->APB1ENR | RCC_APB1ENR_PWREN;
  reg_read_back(RCC->APB1ENR);
}

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) {
  if (htim->Instance != TIM6) return;
  // Timer registers ignore writes until this clock runs, so it comes before the driver programs
  // them.
  RCC->APB1ENR = RCC->APB1ENR | RCC_APB1ENR_TIM6EN;
  reg_read_back(RCC->APB1ENR);
  // Less urgent than USART1's 0, so a received byte can interrupt the LED scan, which therefore
  // masks interrupts while decaying LED_RTxD.
  HAL_NVIC_SetPriority(TIM6_IRQn, 2, 0);
  HAL_NVIC_EnableIRQ(TIM6_IRQn);
}

void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  GPIO_InitTypeDef pins{};
  if (huart->Instance != USART1) return;
  RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_USART1EN;
  reg_read_back(RCC->APB2ENR);
  // HAL_GPIO_Init below needs port A clocked; repeating MX_GPIO_Init's enable changes nothing.
  RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_GPIOAEN;
  reg_read_back(RCC->AHBENR);
  // PA9 transmit, PA10 receive.
  pins.Pin = 0x0600;
  pins.Mode = GPIO_MODE_AF_PP;
  pins.Pull = GPIO_NOPULL;
  pins.Speed = GPIO_SPEED_FREQ_HIGH;
  pins.Alternate = GPIO_AF1_USART1;
  HAL_GPIO_Init(GPIOA, &pins);
  // Unmasked last, after clock and pins are set up.
  HAL_NVIC_SetPriority(USART1_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(USART1_IRQn);
}

}  // extern "C"
