// Project settings of the driver layer: oscillator values, tick priority, enabled modules.
#pragma once

#include <cstdint>

// Driver modules built into this project.
#define HAL_MODULE_ENABLED
#define HAL_TIM_MODULE_ENABLED
#define HAL_UART_MODULE_ENABLED
#define HAL_CORTEX_MODULE_ENABLED
#define HAL_DMA_MODULE_ENABLED
#define HAL_FLASH_MODULE_ENABLED
#define HAL_GPIO_MODULE_ENABLED
#define HAL_EXTI_MODULE_ENABLED
#define HAL_PWR_MODULE_ENABLED
#define HAL_RCC_MODULE_ENABLED
#define HAL_I2C_MODULE_ENABLED

// Oscillators (Hz) and their start-up limits (ms). The oscillator and clock steps wait for
// the HSI and the PLL with a fixed 2 ms and for the clock switch with 5000 ms instead.
inline constexpr uint32_t HSE_VALUE = 8000000;
inline constexpr uint32_t HSE_STARTUP_TIMEOUT = 100;
inline constexpr uint32_t HSI_VALUE = 8000000;
inline constexpr uint32_t HSI_STARTUP_TIMEOUT = 5000;
inline constexpr uint32_t HSI14_VALUE = 14000000;
inline constexpr uint32_t HSI48_VALUE = 48000000;
inline constexpr uint32_t LSI_VALUE = 40000;
inline constexpr uint32_t LSE_VALUE = 32768;
inline constexpr uint32_t LSE_STARTUP_TIMEOUT = 5000;

// System.
inline constexpr uint32_t VDD_VALUE = 3300;       // mV
inline constexpr uint32_t TICK_INT_PRIORITY = 0;  // SysTick preemption priority
#define USE_RTOS 0
#define PREFETCH_ENABLE 1
#define INSTRUCTION_CACHE_ENABLE 0
#define DATA_CACHE_ENABLE 0

// No driver registers callbacks at run time: the fixed-name hooks are the only ones.
#define USE_HAL_ADC_REGISTER_CALLBACKS 0
#define USE_HAL_CAN_REGISTER_CALLBACKS 0
#define USE_HAL_CEC_REGISTER_CALLBACKS 0
#define USE_HAL_COMP_REGISTER_CALLBACKS 0
#define USE_HAL_DAC_REGISTER_CALLBACKS 0
#define USE_HAL_I2C_REGISTER_CALLBACKS 0
#define USE_HAL_I2S_REGISTER_CALLBACKS 0
#define USE_HAL_IRDA_REGISTER_CALLBACKS 0
#define USE_HAL_PCD_REGISTER_CALLBACKS 0
#define USE_HAL_RTC_REGISTER_CALLBACKS 0
#define USE_HAL_SMARTCARD_REGISTER_CALLBACKS 0
#define USE_HAL_SPI_REGISTER_CALLBACKS 0
#define USE_HAL_TIM_REGISTER_CALLBACKS 0
#define USE_HAL_TSC_REGISTER_CALLBACKS 0
#define USE_HAL_UART_REGISTER_CALLBACKS 0
#define USE_HAL_USART_REGISTER_CALLBACKS 0
#define USE_HAL_WWDG_REGISTER_CALLBACKS 0
