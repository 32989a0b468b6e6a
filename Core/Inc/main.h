// Pin labels and the declarations the test logic shares with handlers, hooks and the driver.
#pragma once

#include <cstdint>

#include "hal.h"

// ---- Pin labels ---------------------------------------------------------------------------

// LED multiplex lines; PC13 and PC14 also carry the two active-low inputs.
#define LED_1__3__Pin 0x2000U
#define LED_1__3__GPIO_Port GPIOC
#define LED_2__4__Pin 0x4000U
#define LED_2__4__GPIO_Port GPIOC
#define LED_COM_Pin 0x8000U
#define LED_COM_GPIO_Port GPIOC

// Gate outputs, OUT_Reg bit n-1 for GateNN.
#define Gate01_Pin 0x0001U
#define Gate01_GPIO_Port GPIOA
#define Gate02_Pin 0x0002U
#define Gate02_GPIO_Port GPIOA
#define Gate03_Pin 0x0004U
#define Gate03_GPIO_Port GPIOA
#define Gate04_Pin 0x0008U
#define Gate04_GPIO_Port GPIOA
#define Gate05_Pin 0x0010U
#define Gate05_GPIO_Port GPIOA
#define Gate06_Pin 0x0020U
#define Gate06_GPIO_Port GPIOA
#define Gate07_Pin 0x0040U
#define Gate07_GPIO_Port GPIOA
#define Gate08_Pin 0x0080U
#define Gate08_GPIO_Port GPIOA
#define Gate09_Pin 0x0100U
#define Gate09_GPIO_Port GPIOB
#define Gate10_Pin 0x0200U
#define Gate10_GPIO_Port GPIOB
#define Gate11_Pin 0x0400U
#define Gate11_GPIO_Port GPIOB
#define Gate12_Pin 0x0800U
#define Gate12_GPIO_Port GPIOB
#define Gate13_Pin 0x1000U
#define Gate13_GPIO_Port GPIOB
#define Gate14_Pin 0x2000U
#define Gate14_GPIO_Port GPIOB
#define Gate15_Pin 0x4000U
#define Gate15_GPIO_Port GPIOB
#define Gate16_Pin 0x8000U
#define Gate16_GPIO_Port GPIOB
#define Gate17_Pin 0x0001U
#define Gate17_GPIO_Port GPIOF
#define Gate18_Pin 0x8000U
#define Gate18_GPIO_Port GPIOA
#define Gate19_Pin 0x0100U
#define Gate19_GPIO_Port GPIOA
#define Gate20_Pin 0x0800U
#define Gate20_GPIO_Port GPIOA
#define Gate21_Pin 0x1000U
#define Gate21_GPIO_Port GPIOA
#define Gate22_Pin 0x0040U
#define Gate22_GPIO_Port GPIOF
#define Gate23_Pin 0x0080U
#define Gate23_GPIO_Port GPIOF
#define Gate24_Pin 0x0002U
#define Gate24_GPIO_Port GPIOF
#define Gate25_Pin 0x0001U
#define Gate25_GPIO_Port GPIOB
#define Gate26_Pin 0x0002U
#define Gate26_GPIO_Port GPIOB
#define Gate27_Pin 0x0004U
#define Gate27_GPIO_Port GPIOB
#define Gate28_Pin 0x0008U
#define Gate28_GPIO_Port GPIOB
#define Gate29_Pin 0x0010U
#define Gate29_GPIO_Port GPIOB
#define Gate30_Pin 0x0020U
#define Gate30_GPIO_Port GPIOB
#define Gate31_Pin 0x0040U
#define Gate31_GPIO_Port GPIOB
#define Gate32_Pin 0x0080U
#define Gate32_GPIO_Port GPIOB

// ---- LED state byte rules -----------------------------------------------------------------

// Bit 0 is the resting state; a non-zero upper part inverts it until decayed away.
constexpr bool LED_Lit(uint8_t v) {
  return ((v & 0xFEU) == 0) != ((v & 1U) == 0);
}

// One scan cycle's countdown: remove 2 while an inversion is pending; 0 and 1 stay.
constexpr uint8_t LED_Decay(uint8_t v) {
  return (v & 0xFEU) != 0 ? static_cast<uint8_t>(v - 2U) : v;
}

// ---- Shared state and entry points --------------------------------------------------------

extern "C" {
// LED state bytes (changed by the scan and the receive callback while the loop runs).
extern volatile uint8_t LED_Ar;     // scan phase 0, steady lit
extern volatile uint8_t LED_Noise;  // scan phase 1, paces the heartbeat
extern volatile uint8_t LED_RTxD;   // scan phase 2, serial activity and inputs
extern volatile uint8_t LED_Cd;     // scan phase 3, paces the walking output

// Bit 0: PC13 held low; bit 1: PC14 held low. Sampled by the scan.
extern volatile uint8_t IN_Stat;

// Wanted gate states, bit n-1 for GateNN; OUT_Refrsh copies it to the pins.
extern uint32_t OUT_Reg;

// Destination of each armed one-byte reception.
extern uint8_t RxD_Byte[1];

extern UART_HandleTypeDef huart1;
extern TIM_HandleTypeDef htim6;

void OUT_Refrsh(void);
void Error_Handler(void);

void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_USART1_UART_Init(void);
void MX_TIM6_Init(void);

// The test sequence: the entry (first LED states), then one loop pass, repeated for ever.
void TST_Start(void);
void TST_Pass(void);

#if defined(BOARD_HOST)
// Host builds: the scan's phase counter, so tests can start a tick from any value.
extern uint8_t* host_LED_Chan;
#endif
}
