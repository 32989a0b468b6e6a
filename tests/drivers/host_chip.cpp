// The host driver tests' fixture: reset values, the tick hook and the callback counters.
#include "host_chip.h"

extern "C" {
// The driver reaches these three callbacks by their C names, hence the linkage. They only count
// and never re-arm a reception, so the tests see the state the driver itself leaves.
void HAL_UART_RxCpltCallback(UART_HandleTypeDef*) {
  ++host_chip::rx_complete;
}
void HAL_UART_ErrorCallback(UART_HandleTypeDef*) {
  ++host_chip::rx_errors;
}
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef*) {
  ++host_chip::tim_updates;
}
}

namespace {
// The HAL's count and `now` move together before `world` runs, so `world` sees the tick already
// advanced.
void tick() {
  HAL_IncTick();
  ++host_chip::now;
  if (host_chip::world) host_chip::world();
}
}  // namespace

void HostChip::SetUp() {
  host_RCC = RCC_TypeDef{};
  host_RCC.CR = 0x00000083;  // HSI on and ready, trim 16
  host_RCC.AHBENR = 0x00000014;
  host_FLASH = FLASH_TypeDef{};
  host_FLASH.ACR = 0x00000030;
  host_GPIOA = GPIO_TypeDef{};
  // Two bits a pin: 10 for PA13 and for PA14, the alternate function of the debug port.
  host_GPIOA.MODER = 0x28000000;
  host_GPIOA.OSPEEDR = 0x0C000000;
  host_GPIOA.PUPDR = 0x24000000;
  host_TIM6 = TIM_TypeDef{};
  host_TIM6.ARR = 0xFFFF;
  host_USART1 = USART_TypeDef{};
  host_USART1.ISR = 0x000000C0;  // TXE, TC
  host_SysTick = SysTick_Type{};
  host_NVIC = NVIC_Type{};
  host_SCB = SCB_Type{};
  SystemCoreClock = 8000000;
  host_chip::now = 0;
  host_chip::world = nullptr;
  host_chip::rx_complete = 0;
  host_chip::rx_errors = 0;
  host_chip::tim_updates = 0;
  host_tick_hook = tick;
}

void HostChip::TearDown() {
  // The tests' `world` lambdas capture locals by reference; once the test body has returned, a
  // further tick would call into dead variables.
  host_tick_hook = nullptr;
  host_chip::world = nullptr;
}

void SerialPort::SetUp() {
  // Must come first: it zeroes the blocks and would wipe the values set below.
  HostChip::SetUp();
  SystemCoreClock = 48000000;
  host_RCC.CFGR = RCC_HCLK_DIV16;  // PCLK 3 MHz
  // Both acknowledge flags are up before HAL_UART_Init waits for them; TXE and TC are kept.
  host_USART1.ISR = host_USART1.ISR | USART_ISR_TEACK | USART_ISR_REACK;
  uart.Instance = USART1;
  uart.Init.BaudRate = 16660;
  uart.Init.WordLength = UART_WORDLENGTH_8B;
  uart.Init.StopBits = UART_STOPBITS_1;
  uart.Init.Parity = UART_PARITY_NONE;
  uart.Init.Mode = UART_MODE_TX_RX;
  uart.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  uart.Init.OverSampling = UART_OVERSAMPLING_16;
  uart.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  uart.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_TXINVERT_INIT;
  uart.AdvancedInit.TxPinLevelInvert = UART_ADVFEATURE_TXINV_ENABLE;
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
}
