// Host stand-ins for the chip under the test logic: port and clock blocks whose accesses are
// logged, and a fake driver that logs its calls and answers as a test tells it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "main.h"

namespace fake {

// The board's wiring, gate 1 to 32 (OUT_Reg bit 0 to 31).
struct GatePin {
  char port;
  int pin;
};
inline constexpr GatePin kGatePins[32] = {
    {'A', 0}, {'A', 1},  {'A', 2},  {'A', 3},  {'A', 4},  {'A', 5},  {'A', 6},  {'A', 7},
    {'B', 8}, {'B', 9},  {'B', 10}, {'B', 11}, {'B', 12}, {'B', 13}, {'B', 14}, {'B', 15},
    {'F', 0}, {'A', 15}, {'A', 8},  {'A', 11}, {'A', 12}, {'F', 6},  {'F', 7},  {'F', 1},
    {'B', 0}, {'B', 1},  {'B', 2},  {'B', 3},  {'B', 4},  {'B', 5},  {'B', 6},  {'B', 7}};

// One timeline of what the code under test did: register accesses ("R C.MODER 0x..." /
// "W A.BSRR 0x...") and driver calls ("HAL_UART_GetState"), in order.
extern std::vector<std::string> timeline;
// When false, register accesses are not logged (driver calls always are).
extern bool log_registers;

// What the fake driver captured and answers.
struct Driver {
  std::map<std::string, HAL_StatusTypeDef> status;  // result per operation, default HAL_OK
  uint32_t uart_state = HAL_UART_STATE_READY;       // what HAL_UART_GetState reports
  int get_state_limit = -1;  // throw StopLoop on the call after this many (-1: never)
  int get_state_calls = 0;

  struct Receive {
    UART_HandleTypeDef* huart;
    uint8_t* data;
    uint16_t size;
  };
  struct Transmit {
    UART_HandleTypeDef* huart;
    const volatile uint8_t* data;
    uint8_t byte;
    uint16_t size;
    uint32_t timeout;
    uint8_t led_noise;  // LED_Noise at the call
  };
  struct GpioWrite {
    GPIO_TypeDef* port;
    uint16_t pins;
    GPIO_PinState state;
  };
  struct GpioInit {
    GPIO_TypeDef* port;
    GPIO_InitTypeDef init;
  };
  struct LedSnapshot {
    uint8_t ar, rtxd;
  };

  std::vector<Receive> receives;
  std::vector<Transmit> transmits;
  std::vector<GpioWrite> gpio_writes;
  std::vector<GpioInit> gpio_inits;
  RCC_OscInitTypeDef osc{};
  RCC_ClkInitTypeDef clk{};
  uint32_t flash_latency = 0xFFFFFFFF;
  RCC_PeriphCLKInitTypeDef periph{};
  UART_HandleTypeDef* uart_init_handle = nullptr;
  UART_HandleTypeDef uart_at_init{};
  TIM_HandleTypeDef* tim_init_handle = nullptr;
  TIM_HandleTypeDef tim_at_init{};
  TIM_HandleTypeDef* tim_start_handle = nullptr;
  std::map<std::string, LedSnapshot> leds_at_first;  // LED_Ar / LED_RTxD at each op's first call
  int error_handler_calls = 0;
};
extern Driver driver;

// Thrown by HAL_UART_GetState to leave the endless loop of main.
struct StopLoop {};

// Everything back to its reset state: globals, port blocks (RCC AHBENR at its reset value),
// the scan's phase counter, the fake driver and the timeline.
void Reset();

// The scan's phase counter (static inside the timer callback).
uint8_t& LedChan();

// Register-access log entries in the timeline's format.
std::string R(const char* reg, uint32_t value);
std::string W(const char* reg, uint32_t value);

}  // namespace fake

int firmware_main();
