// Host builds: the register blocks as plain objects. Weak, so a test that needs its own
// (for instance with reset values) can define them instead.
#include "chip.h"

extern "C" {
__attribute__((weak)) GPIO_TypeDef host_GPIOA, host_GPIOB, host_GPIOC, host_GPIOF;
__attribute__((weak)) TIM_TypeDef host_TIM6;
__attribute__((weak)) USART_TypeDef host_USART1;
__attribute__((weak)) RCC_TypeDef host_RCC;
__attribute__((weak)) FLASH_TypeDef host_FLASH;
__attribute__((weak)) SYSCFG_TypeDef host_SYSCFG;
__attribute__((weak)) SysTick_Type host_SysTick;
__attribute__((weak)) NVIC_Type host_NVIC;
__attribute__((weak)) SCB_Type host_SCB;
}
