// Driver layer: the basic timer's set-up, start and update interrupt.
#include "hal_internal.h"

extern "C" {

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
  if (htim->State == HAL_TIM_STATE_RESET) HAL_TIM_Base_MspInit(htim);
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef* tim = htim->Instance;
  tim->CR1 = (tim->CR1 & ~TIM_CR1_ARPE) | (htim->Init.AutoReloadPreload & TIM_CR1_ARPE);
  tim->ARR = htim->Init.Period;
  tim->PSC = htim->Init.Prescaler;
  // Load the buffered prescaler and period now. The update flag this raises stays pending,
  // so the first period-elapsed callback runs as soon as the interrupt is enabled.
  tim->EGR = TIM_EGR_UG;
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->State != HAL_TIM_STATE_READY) return HAL_ERROR;
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef* tim = htim->Instance;
  tim->DIER = tim->DIER | TIM_DIER_UIE;
  tim->CR1 = tim->CR1 | TIM_CR1_CEN;
  return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
  TIM_TypeDef* tim = htim->Instance;
  if ((tim->SR & TIM_SR_UIF) && (tim->DIER & TIM_DIER_UIE)) {
    tim->SR = 0;  // UIF is a basic timer's only flag; rc_w0
    HAL_TIM_PeriodElapsedCallback(htim);
  }
}
}  // extern "C"
