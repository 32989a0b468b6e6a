// Driver layer: pin set-up and output latch writes.
#include "hal_internal.h"

extern "C" {

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pins, GPIO_PinState state) {
  port->BSRR = state == GPIO_PIN_RESET ? uint32_t{pins} << 16 : uint32_t{pins};
}

void HAL_GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init) {
  constexpr uint32_t open_drain_flag = 0x10;  // GPIO_MODE_*_OD
  const uint32_t mode = init->Mode & 0x3;
  for (uint32_t pin = 0; pin < 16; ++pin) {
    if ((init->Pin & (1u << pin)) == 0) continue;
    const uint32_t shift2 = pin * 2;
    const uint32_t field2 = 0x3u << shift2;
    // Everything the pin will use is set before its mode switches, so it never glitches.
    if (mode == GPIO_MODE_AF_PP) {
      const uint32_t shift4 = (pin & 7) * 4;
      port->AFR[pin >> 3] =
          (port->AFR[pin >> 3] & ~(0xFu << shift4)) | ((init->Alternate & 0xF) << shift4);
    }
    if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
      port->OSPEEDR = (port->OSPEEDR & ~field2) | ((init->Speed & 0x3) << shift2);
      port->OTYPER =
          (port->OTYPER & ~(1u << pin)) | (((init->Mode & open_drain_flag) ? 1u : 0u) << pin);
    }
    port->PUPDR = (port->PUPDR & ~field2) | ((init->Pull & 0x3) << shift2);
    port->MODER = (port->MODER & ~field2) | (mode << shift2);
  }
}

}  // extern "C"
