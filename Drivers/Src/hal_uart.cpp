// Driver layer: the serial port: set-up, one-byte-at-a-time interrupt reception, blocking
// transmission and the interrupt handler with its line-error handling.
#include "hal_internal.h"

namespace {

constexpr uint32_t CR1_FRAME_BITS =
    USART_CR1_M0 | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
constexpr uint32_t CR1_RX_IRQS = USART_CR1_RXNEIE | USART_CR1_PEIE;
constexpr uint32_t CR3_FLOW_BITS = USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT;
constexpr uint32_t ISR_ERRORS = USART_ISR_PE | USART_ISR_FE | USART_ISR_NF | USART_ISR_ORE;
constexpr uint32_t MIN_DIVIDER = 16;      // BRR below 16 is invalid with 16x oversampling
constexpr uint32_t MAX_DIVIDER = 0xFFFF;  // BRR is 16 bits wide
static_assert(USART_ICR_PECF == USART_ISR_PE && USART_ICR_FECF == USART_ISR_FE &&
              USART_ICR_NCF == USART_ISR_NF && USART_ICR_ORECF == USART_ISR_ORE);

// Ends an armed reception: receive interrupts off, receive state ready. Called from the
// handler (highest priority) or with interrupts masked.
void end_reception(UART_HandleTypeDef* huart) {
  USART_TypeDef* usart = huart->Instance;
  usart->CR1 = usart->CR1 & ~CR1_RX_IRQS;
  usart->CR3 = usart->CR3 & ~USART_CR3_EIE;
  huart->RxState = HAL_UART_STATE_READY;
}

// A transmit wait ran out: give up the transmission and any armed reception.
HAL_StatusTypeDef abandon_transfers(UART_HandleTypeDef* huart) {
  const uint32_t mask = irq_mask_save();
  USART_TypeDef* usart = huart->Instance;
  usart->CR1 = usart->CR1 & ~(USART_CR1_TXEIE | USART_CR1_TCIE);
  end_reception(huart);
  irq_mask_restore(mask);
  huart->gState = HAL_UART_STATE_READY;
  return HAL_TIMEOUT;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr || huart->Instance == nullptr) return HAL_ERROR;
  if (huart->gState == HAL_UART_STATE_RESET) HAL_UART_MspInit(huart);
  // Not ready until set up: a failed set-up leaves transfers refused, not silently lost.
  huart->gState = HAL_UART_STATE_RESET;
  huart->RxState = HAL_UART_STATE_RESET;
  USART_TypeDef* usart = huart->Instance;
  usart->CR1 = usart->CR1 & ~USART_CR1_UE;

  // The low-level hook has just handed the transmit pin to the disabled USART, which
  // drives it at its idle level: set the pin inversion first, so the line settles within
  // microseconds instead of showing a start-bit-long pulse while the rest is computed.
  const UART_AdvFeatureInitTypeDef& adv = huart->AdvancedInit;
  if (adv.AdvFeatureInit & ~UART_ADVFEATURE_TXINVERT_INIT) return HAL_ERROR;  // not provided
  if (adv.AdvFeatureInit & UART_ADVFEATURE_TXINVERT_INIT) {
    usart->CR2 = (usart->CR2 & ~USART_CR2_TXINV) | (adv.TxPinLevelInvert & USART_CR2_TXINV);
  }

  const UART_InitTypeDef& init = huart->Init;
  // 16x oversampling only; a rate of 0 would divide by zero.
  if (init.BaudRate == 0 || (init.OverSampling & USART_CR1_OVER8)) return HAL_ERROR;
  const uint32_t divider = (hal_usart1_kernel_clock() + init.BaudRate / 2) / init.BaudRate;
  if (divider < MIN_DIVIDER || divider > MAX_DIVIDER) return HAL_ERROR;

  usart->CR1 = (usart->CR1 & ~CR1_FRAME_BITS) |
               ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & CR1_FRAME_BITS);
  usart->CR2 = (usart->CR2 & ~USART_CR2_STOP) | (init.StopBits & USART_CR2_STOP);
  usart->CR3 =
      (usart->CR3 & ~CR3_FLOW_BITS) | ((init.HwFlowCtl | init.OneBitSampling) & CR3_FLOW_BITS);
  usart->BRR = divider;
  usart->CR1 = usart->CR1 | USART_CR1_UE;

  // The transmitter and receiver acknowledge their enables once they are running.
  const uint32_t start = HAL_GetTick();
  if ((usart->CR1 & USART_CR1_TE) &&
      !hal_wait(usart->ISR, USART_ISR_TEACK, USART_ISR_TEACK, start, UART_ENABLE_ACK_TIMEOUT_MS)) {
    return HAL_TIMEOUT;
  }
  if ((usart->CR1 & USART_CR1_RE) &&
      !hal_wait(usart->ISR, USART_ISR_REACK, USART_ISR_REACK, start, UART_ENABLE_ACK_TIMEOUT_MS)) {
    return HAL_TIMEOUT;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* data, uint16_t size) {
  if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (data == nullptr || size == 0) return HAL_ERROR;
  huart->pRxBuffPtr = data;
  huart->RxXferSize = size;
  huart->RxXferCount = size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  // Both enables together, so the handler never sees the reception half armed.
  const uint32_t mask = irq_mask_save();
  USART_TypeDef* usart = huart->Instance;
  usart->CR3 = usart->CR3 | USART_CR3_EIE;
  usart->CR1 = usart->CR1 | CR1_RX_IRQS;
  irq_mask_restore(mask);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const volatile uint8_t* data,
                                    uint16_t size, uint32_t timeout_ms) {
  if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (data == nullptr || size == 0) return HAL_ERROR;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  USART_TypeDef* usart = huart->Instance;
  const uint32_t start = HAL_GetTick();
  for (uint16_t i = 0; i < size; ++i) {
    if (!hal_wait(usart->ISR, USART_ISR_TXE, USART_ISR_TXE, start, timeout_ms)) {
      return abandon_transfers(huart);
    }
    usart->TDR = data[i];
  }
  // Done once the last frame has left the shift register.
  if (!hal_wait(usart->ISR, USART_ISR_TC, USART_ISR_TC, start, timeout_ms)) {
    return abandon_transfers(huart);
  }
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

uint32_t HAL_UART_GetState(UART_HandleTypeDef* huart) {
  return huart->gState | huart->RxState;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  USART_TypeDef* usart = huart->Instance;
  const uint32_t isr = usart->ISR;
  const uint32_t errors = isr & ISR_ERRORS;
  if (errors) {
    usart->ICR = errors;  // clear every error flag found, whatever happens next
    huart->ErrorCode = huart->ErrorCode | errors;
  }

  // A byte with a framing, noise or parity error is still delivered. On an overrun RDR
  // holds the older byte, which may complete the reception; the newer one is lost.
  if (isr & USART_ISR_RXNE) {
    if (huart->RxState == HAL_UART_STATE_BUSY_RX) {
      uint8_t* dst = huart->pRxBuffPtr;
      *dst = static_cast<uint8_t>(usart->RDR & 0xFF);
      huart->pRxBuffPtr = dst + 1;
      huart->RxXferCount = huart->RxXferCount - 1;
      if (huart->RxXferCount == 0) {
        end_reception(huart);
        HAL_UART_RxCpltCallback(huart);
      }
    } else {
      usart->RQR = USART_RQR_RXFRQ;  // nothing armed: drop it so it cannot re-trigger
    }
  }

  if (errors) {
    if ((errors & USART_ISR_ORE) && huart->RxState == HAL_UART_STATE_BUSY_RX) {
      end_reception(huart);  // the bytes involved are lost; no completion for them
    }
    usart->RQR = USART_RQR_RXFRQ;  // whatever arrived meanwhile is not left pending
    HAL_UART_ErrorCallback(huart);
  }
}
}  // extern "C"
