// Empty defaults of the hooks and callbacks; a definition of the same name replaces each.
// Kept apart from their callers (and out of link-time optimisation) so that a caller can
// never be bound to the default when the firmware provides its own.
#include "hal.h"

extern "C" {
__attribute__((weak)) void HAL_MspInit(void) {}
__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef*) {}
}
