// Our driver layer's interface: the handle and init types, the constants the firmware
// passes, and the operations it calls. Only what the firmware uses is here.
#pragma once

#include <cstdint>

#include "chip.h"
#include "stm32f0xx_hal_conf.h"

enum HAL_StatusTypeDef : uint32_t { HAL_OK = 0, HAL_ERROR = 1, HAL_BUSY = 2, HAL_TIMEOUT = 3 };

// A time-out of this many milliseconds never expires.
inline constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFF;

// Core clock and prescaler shift tables (system_stm32f0xx).
extern "C" {
extern uint32_t SystemCoreClock;
extern const uint8_t AHBPrescTable[16];
extern const uint8_t APBPrescTable[8];
void SystemInit(void);
}

#if defined(BOARD_HOST)
// Host builds only: called on every HAL_GetTick, so a test can advance the tick and raise
// the flags that a driver loop waits for (the host register blocks never change by
// themselves). Null by default.
extern "C" void (*host_tick_hook)(void);
#endif

// ---- Clocks ------------------------------------------------------------------------------

struct RCC_PLLInitTypeDef {
  uint32_t PLLState;   // RCC_PLL_NONE / RCC_PLL_OFF / RCC_PLL_ON
  uint32_t PLLSource;  // RCC_PLLSOURCE_*
  uint32_t PLLMUL;     // RCC_PLL_MUL*: CFGR PLLMUL field value
  uint32_t PREDIV;     // RCC_PREDIV_DIV*: CFGR2 PREDIV field value
};

struct RCC_OscInitTypeDef {
  uint32_t OscillatorType;  // RCC_OSCILLATORTYPE_* mask
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t HSI14State;
  uint32_t HSI14CalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
  uint32_t ClockType;       // RCC_CLOCKTYPE_* mask
  uint32_t SYSCLKSource;    // RCC_SYSCLKSOURCE_*: CFGR SW field value
  uint32_t AHBCLKDivider;   // RCC_SYSCLK_DIV*: CFGR HPRE field value
  uint32_t APB1CLKDivider;  // RCC_HCLK_DIV*: CFGR PPRE field value
};

struct RCC_PeriphCLKInitTypeDef {
  uint32_t PeriphClockSelection;  // RCC_PERIPHCLK_* mask
  uint32_t Usart1ClockSelection;  // RCC_USART1CLKSOURCE_*: CFGR3 USART1SW field value
};

inline constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x2;
inline constexpr uint32_t RCC_HSI_ON = 1;
inline constexpr uint32_t RCC_HSICALIBRATION_DEFAULT = 16;
inline constexpr uint32_t RCC_PLL_NONE = 0;
inline constexpr uint32_t RCC_PLL_OFF = 1;
inline constexpr uint32_t RCC_PLL_ON = 2;
inline constexpr uint32_t RCC_PLLSOURCE_HSI = 0x00000000;  // HSI / 2
inline constexpr uint32_t RCC_PLL_MUL12 = 0x00280000;
inline constexpr uint32_t RCC_PREDIV_DIV1 = 0;
inline constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1;
inline constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4;
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSI = 0x0;
inline constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = 0x2;
inline constexpr uint32_t RCC_SYSCLK_DIV1 = 0x000;
inline constexpr uint32_t RCC_HCLK_DIV1 = 0x000;
inline constexpr uint32_t RCC_HCLK_DIV16 = 0x700;
inline constexpr uint32_t FLASH_LATENCY_0 = 0;
inline constexpr uint32_t FLASH_LATENCY_1 = 1;
inline constexpr uint32_t RCC_PERIPHCLK_USART1 = 0x1;
inline constexpr uint32_t RCC_USART1CLKSOURCE_PCLK1 = 0x0;

// ---- Pins --------------------------------------------------------------------------------

struct GPIO_InitTypeDef {
  uint32_t Pin;        // pin mask
  uint32_t Mode;       // GPIO_MODE_*
  uint32_t Pull;       // GPIO_NOPULL / GPIO_PULLUP / GPIO_PULLDOWN
  uint32_t Speed;      // GPIO_SPEED_FREQ_*
  uint32_t Alternate;  // alternate function number
};

enum GPIO_PinState : uint32_t { GPIO_PIN_RESET = 0, GPIO_PIN_SET = 1 };

inline constexpr uint32_t GPIO_MODE_INPUT = 0x0;
inline constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x1;
inline constexpr uint32_t GPIO_MODE_AF_PP = 0x2;
inline constexpr uint32_t GPIO_NOPULL = 0;
inline constexpr uint32_t GPIO_PULLUP = 1;
inline constexpr uint32_t GPIO_PULLDOWN = 2;
inline constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0;
inline constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 3;
inline constexpr uint32_t GPIO_AF1_USART1 = 1;

// ---- Basic timer -------------------------------------------------------------------------

struct TIM_Base_InitTypeDef {
  uint32_t Prescaler;
  uint32_t CounterMode;
  uint32_t Period;
  uint32_t ClockDivision;
  uint32_t RepetitionCounter;
  uint32_t AutoReloadPreload;
};

inline constexpr uint32_t HAL_TIM_STATE_RESET = 0;
inline constexpr uint32_t HAL_TIM_STATE_READY = 1;
inline constexpr uint32_t HAL_TIM_STATE_BUSY = 2;

struct TIM_HandleTypeDef {
  TIM_TypeDef* Instance;
  TIM_Base_InitTypeDef Init;
  volatile uint32_t State;
};

inline constexpr uint32_t TIM_COUNTERMODE_UP = 0;
inline constexpr uint32_t TIM_AUTORELOAD_PRELOAD_ENABLE = 0x80;

// ---- Serial port -------------------------------------------------------------------------

struct UART_InitTypeDef {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
  uint32_t OneBitSampling;
};

struct UART_AdvFeatureInitTypeDef {
  uint32_t AdvFeatureInit;    // UART_ADVFEATURE_*_INIT mask
  uint32_t TxPinLevelInvert;  // UART_ADVFEATURE_TXINV_*: CR2 TXINV bit
};

// Transmit and receive states; HAL_UART_GetState returns the two OR-ed.
inline constexpr uint32_t HAL_UART_STATE_RESET = 0x00;
inline constexpr uint32_t HAL_UART_STATE_READY = 0x20;
inline constexpr uint32_t HAL_UART_STATE_BUSY_TX = 0x21;
inline constexpr uint32_t HAL_UART_STATE_BUSY_RX = 0x22;

// ErrorCode bits: the line errors the interrupt handler found since the reception was armed.
inline constexpr uint32_t HAL_UART_ERROR_NONE = 0x0;
inline constexpr uint32_t HAL_UART_ERROR_PE = 0x1;
inline constexpr uint32_t HAL_UART_ERROR_FE = 0x2;
inline constexpr uint32_t HAL_UART_ERROR_NE = 0x4;
inline constexpr uint32_t HAL_UART_ERROR_ORE = 0x8;

struct UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  uint8_t* volatile pRxBuffPtr;
  uint16_t RxXferSize;
  volatile uint16_t RxXferCount;
  volatile uint32_t gState;   // transmit side
  volatile uint32_t RxState;  // receive side
  volatile uint32_t ErrorCode;
};

inline constexpr uint32_t UART_WORDLENGTH_8B = 0;
inline constexpr uint32_t UART_STOPBITS_1 = 0;
inline constexpr uint32_t UART_PARITY_NONE = 0;
inline constexpr uint32_t UART_MODE_TX_RX = 0x0C;
inline constexpr uint32_t UART_HWCONTROL_NONE = 0;
inline constexpr uint32_t UART_OVERSAMPLING_16 = 0;
inline constexpr uint32_t UART_ONE_BIT_SAMPLE_DISABLE = 0;
inline constexpr uint32_t UART_ADVFEATURE_TXINVERT_INIT = 0x1;
inline constexpr uint32_t UART_ADVFEATURE_TXINV_ENABLE = 0x20000;

// ---- Operations --------------------------------------------------------------------------

extern "C" {
HAL_StatusTypeDef HAL_Init(void);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t flash_latency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* periph);
uint32_t HAL_RCC_GetPCLK1Freq(void);

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pins, GPIO_PinState state);
void HAL_GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init);

void HAL_NVIC_SetPriority(IRQn_Type irq, uint32_t preempt, uint32_t sub);
void HAL_NVIC_EnableIRQ(IRQn_Type irq);

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim);

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* data, uint16_t size);
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const volatile uint8_t* data,
                                    uint16_t size, uint32_t timeout_ms);
uint32_t HAL_UART_GetState(UART_HandleTypeDef* huart);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);

// Hooks with weak empty defaults in the driver layer; the firmware overrides them.
void HAL_MspInit(void);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart);
}
