// Register blocks and fixed constants of the STM32F030C8, and the one place that decides
// where each block lives: at its bus address on the chip, in plain objects on the host.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Register word type of the port and clock blocks -------------------------------------

#if defined(BOARD_HOST_TRACE)
// Host builds that check access order: a register word that behaves as plain memory and
// reports every read and write to an observer the test installs (none by default).
inline void (*host_reg_observer)(const volatile void* reg, bool write, uint32_t value) = nullptr;

struct host_reg32 {
  volatile uint32_t value;
  operator uint32_t() const {
    const uint32_t v = value;
    if (host_reg_observer) host_reg_observer(this, false, v);
    return v;
  }
  host_reg32& operator=(uint32_t v) {
    value = v;
    if (host_reg_observer) host_reg_observer(this, true, v);
    return *this;
  }
};
static_assert(sizeof(host_reg32) == 4);
using io_reg32 = host_reg32;
#else
using io_reg32 = volatile uint32_t;
#endif

// ---- Register blocks (offsets checked below) -------------------------------------------

struct GPIO_TypeDef {
  io_reg32 MODER;    // 0x00
  io_reg32 OTYPER;   // 0x04
  io_reg32 OSPEEDR;  // 0x08
  io_reg32 PUPDR;    // 0x0C
  io_reg32 IDR;      // 0x10
  io_reg32 ODR;      // 0x14
  io_reg32 BSRR;     // 0x18
  io_reg32 LCKR;     // 0x1C
  io_reg32 AFR[2];   // 0x20, 0x24
  io_reg32 BRR;      // 0x28
};
static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28);

struct TIM_TypeDef {
  volatile uint32_t CR1;       // 0x00
  volatile uint32_t CR2;       // 0x04
  uint32_t reserved0;          // 0x08
  volatile uint32_t DIER;      // 0x0C
  volatile uint32_t SR;        // 0x10
  volatile uint32_t EGR;       // 0x14
  uint32_t reserved1[3];       // 0x18-0x20
  volatile uint32_t CNT;       // 0x24
  volatile uint32_t PSC;       // 0x28
  volatile uint32_t ARR;       // 0x2C
};
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);

struct USART_TypeDef {
  volatile uint32_t CR1;   // 0x00
  volatile uint32_t CR2;   // 0x04
  volatile uint32_t CR3;   // 0x08
  volatile uint32_t BRR;   // 0x0C
  volatile uint32_t GTPR;  // 0x10
  volatile uint32_t RTOR;  // 0x14
  volatile uint32_t RQR;   // 0x18
  volatile uint32_t ISR;   // 0x1C
  volatile uint32_t ICR;   // 0x20
  volatile uint32_t RDR;   // 0x24
  volatile uint32_t TDR;   // 0x28
};
static_assert(offsetof(USART_TypeDef, RQR) == 0x18);
static_assert(offsetof(USART_TypeDef, ISR) == 0x1C);
static_assert(offsetof(USART_TypeDef, TDR) == 0x28);

struct RCC_TypeDef {
  io_reg32 CR;        // 0x00
  io_reg32 CFGR;      // 0x04
  io_reg32 CIR;       // 0x08
  io_reg32 APB2RSTR;  // 0x0C
  io_reg32 APB1RSTR;  // 0x10
  io_reg32 AHBENR;    // 0x14
  io_reg32 APB2ENR;   // 0x18
  io_reg32 APB1ENR;   // 0x1C
  io_reg32 BDCR;      // 0x20
  io_reg32 CSR;       // 0x24
  io_reg32 AHBRSTR;   // 0x28
  io_reg32 CFGR2;     // 0x2C
  io_reg32 CFGR3;     // 0x30
  io_reg32 CR2;       // 0x34
};
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, CFGR3) == 0x30);

// ---- Bus addresses ---------------------------------------------------------------------

inline constexpr uintptr_t TIM6_BASE = 0x40001000;
inline constexpr uintptr_t SYSCFG_BASE = 0x40010000;
inline constexpr uintptr_t USART1_BASE = 0x40013800;
inline constexpr uintptr_t RCC_BASE = 0x40021000;
inline constexpr uintptr_t FLASH_R_BASE = 0x40022000;
inline constexpr uintptr_t GPIOA_BASE = 0x48000000;
inline constexpr uintptr_t GPIOB_BASE = 0x48000400;
inline constexpr uintptr_t GPIOC_BASE = 0x48000800;
inline constexpr uintptr_t GPIOF_BASE = 0x48001400;

// ---- Where the blocks live -------------------------------------------------------------

#if defined(BOARD_HOST)
// Host builds: each block is an ordinary object that the tests own, set up and inspect.
extern "C" {
extern GPIO_TypeDef host_GPIOA, host_GPIOB, host_GPIOC, host_GPIOF;
extern TIM_TypeDef host_TIM6;
extern USART_TypeDef host_USART1;
extern RCC_TypeDef host_RCC;
}
#define GPIOA (&host_GPIOA)
#define GPIOB (&host_GPIOB)
#define GPIOC (&host_GPIOC)
#define GPIOF (&host_GPIOF)
#define TIM6 (&host_TIM6)
#define USART1 (&host_USART1)
#define RCC (&host_RCC)
#else
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(GPIOC_BASE))
#define GPIOF (reinterpret_cast<GPIO_TypeDef*>(GPIOF_BASE))
#define TIM6 (reinterpret_cast<TIM_TypeDef*>(TIM6_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef*>(USART1_BASE))
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#endif

// ---- Clock-enable bits ------------------------------------------------------------------

inline constexpr uint32_t RCC_AHBENR_GPIOAEN = 1u << 17;
inline constexpr uint32_t RCC_AHBENR_GPIOBEN = 1u << 18;
inline constexpr uint32_t RCC_AHBENR_GPIOCEN = 1u << 19;
inline constexpr uint32_t RCC_AHBENR_GPIOFEN = 1u << 22;
inline constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1u << 0;
inline constexpr uint32_t RCC_APB2ENR_USART1EN = 1u << 14;
inline constexpr uint32_t RCC_APB1ENR_TIM6EN = 1u << 4;
inline constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;

// ---- Interrupt numbers ------------------------------------------------------------------

enum IRQn_Type : int8_t {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  SVCall_IRQn = -5,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  TIM6_IRQn = 17,
  USART1_IRQn = 27,
};

// ---- Core: interrupt mask for short critical sections ------------------------------------

// Masks every configurable-priority interrupt (PRIMASK) and returns the previous mask.
inline uint32_t irq_mask_save() {
#if defined(BOARD_HOST)
  return 0;
#else
  uint32_t primask;
  __asm volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask)::"memory");
  return primask;
#endif
}

// Restores the mask irq_mask_save returned.
inline void irq_mask_restore(uint32_t primask) {
#if defined(BOARD_HOST)
  (void)primask;
#else
  __asm volatile("msr primask, %0" ::"r"(primask) : "memory");
#endif
}
