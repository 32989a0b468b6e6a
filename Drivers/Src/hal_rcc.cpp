// Driver layer: oscillator, system clock and peripheral clock selection.
#include "hal_internal.h"

namespace {

uint32_t sws() {
  return (RCC->CFGR & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos;
}

bool pll_from_hsi(uint32_t cfgr) {
  return (cfgr & RCC_CFGR_PLLSRC_HSE) == 0;
}

// SYSCLK in Hz as the registers say it runs now.
uint32_t sysclk_hz() {
  const uint32_t cfgr = RCC->CFGR;
  switch (sws()) {
    case RCC_CFGR_SW_HSE:
      return HSE_VALUE;
    case RCC_CFGR_SW_PLL: {
      uint32_t mul = ((cfgr & RCC_CFGR_PLLMUL) >> RCC_CFGR_PLLMUL_Pos) + 2;
      if (mul > 16) mul = 16;
      if (pll_from_hsi(cfgr)) return HSI_VALUE / 2 * mul;
      return HSE_VALUE / ((RCC->CFGR2 & RCC_CFGR2_PREDIV) + 1) * mul;
    }
    default:
      return HSI_VALUE;
  }
}

void set_hsi_trim(uint32_t trim) {
  RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM) | ((trim << RCC_CR_HSITRIM_Pos) & RCC_CR_HSITRIM);
}

// Switching the HSI off is not provided: this part's only clock path runs from it.
HAL_StatusTypeDef config_hsi(const RCC_OscInitTypeDef& osc, bool pll_runs_core) {
  if (osc.HSIState != RCC_HSI_ON) return HAL_ERROR;
  const bool hsi_in_use = sws() == RCC_CFGR_SW_HSI || (pll_runs_core && pll_from_hsi(RCC->CFGR));
  if (!hsi_in_use) {
    RCC->CR = RCC->CR | RCC_CR_HSION;
    if (!hal_wait(RCC->CR, RCC_CR_HSIRDY, RCC_CR_HSIRDY, HAL_GetTick(), HSI_TIMEOUT_MS)) {
      return HAL_TIMEOUT;
    }
  }
  set_hsi_trim(osc.HSICalibrationValue);
  return HAL_OK;
}

HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& pll, bool pll_runs_core) {
  if (pll.PLLState == RCC_PLL_NONE) return HAL_OK;
  if (pll.PLLState != RCC_PLL_ON && pll.PLLState != RCC_PLL_OFF) return HAL_ERROR;
  if (pll_runs_core) {
    // The core runs from the PLL: it cannot be touched, only accepted if it is what was asked.
    if (pll.PLLState == RCC_PLL_OFF) return HAL_ERROR;
    const uint32_t cfgr = RCC->CFGR;
    const bool as_asked = (cfgr & RCC_CFGR_PLLSRC) == pll.PLLSource &&
                          (cfgr & RCC_CFGR_PLLMUL) == pll.PLLMUL &&
                          (RCC->CFGR2 & RCC_CFGR2_PREDIV) == pll.PREDIV;
    return as_asked ? HAL_OK : HAL_ERROR;
  }
  // Source, multiplier and divider may change only while the PLL is off and unlocked.
  RCC->CR = RCC->CR & ~RCC_CR_PLLON;
  if (!hal_wait(RCC->CR, RCC_CR_PLLRDY, 0, HAL_GetTick(), PLL_TIMEOUT_MS)) return HAL_TIMEOUT;
  if (pll.PLLState == RCC_PLL_OFF) return HAL_OK;
  RCC->CFGR2 = (RCC->CFGR2 & ~RCC_CFGR2_PREDIV) | (pll.PREDIV & RCC_CFGR2_PREDIV);
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLMUL)) |
              (pll.PLLSource & RCC_CFGR_PLLSRC) | (pll.PLLMUL & RCC_CFGR_PLLMUL);
  RCC->CR = RCC->CR | RCC_CR_PLLON;
  return hal_wait(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, HAL_GetTick(), PLL_TIMEOUT_MS)
             ? HAL_OK
             : HAL_TIMEOUT;
}

bool set_flash_latency(uint32_t latency) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | latency;
  return (FLASH->ACR & FLASH_ACR_LATENCY) == latency;
}

}  // namespace

uint32_t hal_usart1_kernel_clock() {
  switch (RCC->CFGR3 & RCC_CFGR3_USART1SW) {
    case RCC_CFGR3_USART1SW_SYSCLK:
      return sysclk_hz();
    case RCC_CFGR3_USART1SW_LSE:
      return LSE_VALUE;
    case RCC_CFGR3_USART1SW_HSI:
      return HSI_VALUE;
    default:
      return HAL_RCC_GetPCLK1Freq();
  }
}

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
  if (osc == nullptr) return HAL_ERROR;
  if (osc->OscillatorType & ~RCC_OSCILLATORTYPE_HSI) return HAL_ERROR;  // only the HSI is driven
  const bool pll_runs_core = sws() == RCC_CFGR_SW_PLL;
  if (osc->OscillatorType & RCC_OSCILLATORTYPE_HSI) {
    const HAL_StatusTypeDef status = config_hsi(*osc, pll_runs_core);
    if (status != HAL_OK) return status;
  }
  return config_pll(osc->PLL, pll_runs_core);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t flash_latency) {
  // The system clock runs from the HSI or the PLL; an HSE source is not provided.
  if (clk == nullptr || flash_latency > FLASH_LATENCY_1 ||
      (clk->SYSCLKSource != RCC_SYSCLKSOURCE_HSI && clk->SYSCLKSource != RCC_SYSCLKSOURCE_PLLCLK)) {
    return HAL_ERROR;
  }
  // More wait states before the clock may rise; fewer only once it has come down.
  if (flash_latency > (FLASH->ACR & FLASH_ACR_LATENCY) && !set_flash_latency(flash_latency)) {
    return HAL_ERROR;
  }
  if (clk->ClockType & RCC_CLOCKTYPE_HCLK) {
    // Slowest bus first, so PCLK stays in range whatever HCLK becomes.
    if (clk->ClockType & RCC_CLOCKTYPE_PCLK1) {
      RCC->CFGR = RCC->CFGR | RCC_HCLK_DIV16;
    }
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | (clk->AHBCLKDivider & RCC_CFGR_HPRE);
  }
  if (clk->ClockType & RCC_CLOCKTYPE_SYSCLK) {
    const uint32_t source = clk->SYSCLKSource;
    const uint32_t ready = source == RCC_SYSCLKSOURCE_PLLCLK ? RCC_CR_PLLRDY : RCC_CR_HSIRDY;
    if ((RCC->CR & ready) == 0) return HAL_ERROR;
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | source;
    if (!hal_wait(RCC->CFGR, RCC_CFGR_SWS, source << RCC_CFGR_SWS_Pos, HAL_GetTick(),
                  CLOCKSWITCH_TIMEOUT_MS)) {
      return HAL_TIMEOUT;
    }
  }
  if (flash_latency < (FLASH->ACR & FLASH_ACR_LATENCY) && !set_flash_latency(flash_latency)) {
    return HAL_ERROR;
  }
  if (clk->ClockType & RCC_CLOCKTYPE_PCLK1) {
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE) | (clk->APB1CLKDivider & RCC_CFGR_PPRE);
  }
  SystemCoreClock = sysclk_hz() >> AHBPrescTable[(RCC->CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
  return hal_init_tick(hal_tick_priority);
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* periph) {
  if (periph == nullptr || (periph->PeriphClockSelection & ~RCC_PERIPHCLK_USART1) ||
      periph->Usart1ClockSelection > RCC_CFGR3_USART1SW) {
    return HAL_ERROR;
  }
  if (periph->PeriphClockSelection & RCC_PERIPHCLK_USART1) {
    RCC->CFGR3 = (RCC->CFGR3 & ~RCC_CFGR3_USART1SW) | periph->Usart1ClockSelection;
  }
  return HAL_OK;
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  return SystemCoreClock >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE) >> RCC_CFGR_PPRE_Pos];
}

}  // extern "C"
