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
  volatile uint32_t CR1;   // 0x00
  volatile uint32_t CR2;   // 0x04
  uint32_t reserved0;      // 0x08
  volatile uint32_t DIER;  // 0x0C
  volatile uint32_t SR;    // 0x10
  volatile uint32_t EGR;   // 0x14
  uint32_t reserved1[3];   // 0x18-0x20
  volatile uint32_t CNT;   // 0x24
  volatile uint32_t PSC;   // 0x28
  volatile uint32_t ARR;   // 0x2C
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

struct FLASH_TypeDef {
  volatile uint32_t ACR;  // 0x00
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);

struct SYSCFG_TypeDef {
  volatile uint32_t CFGR1;  // 0x00
};
static_assert(offsetof(SYSCFG_TypeDef, CFGR1) == 0x00);

// Core blocks of the system control space.
struct SysTick_Type {
  volatile uint32_t CSR;    // 0x00 (0xE000E010)
  volatile uint32_t RVR;    // 0x04
  volatile uint32_t CVR;    // 0x08
  volatile uint32_t CALIB;  // 0x0C
};
static_assert(offsetof(SysTick_Type, RVR) == 0x04);
static_assert(offsetof(SysTick_Type, CVR) == 0x08);
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

struct NVIC_Type {
  volatile uint32_t ISER;  // 0x000 (0xE000E100)
  uint32_t reserved0[31];
  volatile uint32_t ICER;  // 0x080
  uint32_t reserved1[31];
  volatile uint32_t ISPR;  // 0x100
  uint32_t reserved2[31];
  volatile uint32_t ICPR;  // 0x180
  uint32_t reserved3[95];
  volatile uint32_t IPR[8];  // 0x300: one priority byte per interrupt, word access only
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IPR) == 0x300);

struct SCB_Type {
  volatile uint32_t CPUID;    // 0x00 (0xE000ED00)
  volatile uint32_t ICSR;     // 0x04
  uint32_t reserved0;         // 0x08
  volatile uint32_t AIRCR;    // 0x0C
  volatile uint32_t SCR;      // 0x10
  volatile uint32_t CCR;      // 0x14
  uint32_t reserved1;         // 0x18
  volatile uint32_t SHPR[2];  // 0x1C SHPR2 (SVCall), 0x20 SHPR3 (PendSV, SysTick)
};
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, CCR) == 0x14);
static_assert(offsetof(SCB_Type, SHPR) == 0x1C);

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
inline constexpr uintptr_t SysTick_BASE = 0xE000E010;
inline constexpr uintptr_t NVIC_BASE = 0xE000E100;
inline constexpr uintptr_t SCB_BASE = 0xE000ED00;

// ---- Where the blocks live -------------------------------------------------------------

#if defined(BOARD_HOST)
// Host builds: each block is an ordinary object that the tests own, set up and inspect.
extern "C" {
extern GPIO_TypeDef host_GPIOA, host_GPIOB, host_GPIOC, host_GPIOF;
extern TIM_TypeDef host_TIM6;
extern USART_TypeDef host_USART1;
extern RCC_TypeDef host_RCC;
extern FLASH_TypeDef host_FLASH;
extern SYSCFG_TypeDef host_SYSCFG;
extern SysTick_Type host_SysTick;
extern NVIC_Type host_NVIC;
extern SCB_Type host_SCB;
}
#define GPIOA (&host_GPIOA)
#define GPIOB (&host_GPIOB)
#define GPIOC (&host_GPIOC)
#define GPIOF (&host_GPIOF)
#define TIM6 (&host_TIM6)
#define USART1 (&host_USART1)
#define RCC (&host_RCC)
#define FLASH (&host_FLASH)
#define SYSCFG (&host_SYSCFG)
#define SysTick (&host_SysTick)
#define NVIC (&host_NVIC)
#define SCB (&host_SCB)
#else
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(GPIOC_BASE))
#define GPIOF (reinterpret_cast<GPIO_TypeDef*>(GPIOF_BASE))
#define TIM6 (reinterpret_cast<TIM_TypeDef*>(TIM6_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef*>(USART1_BASE))
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))
#define SYSCFG (reinterpret_cast<SYSCFG_TypeDef*>(SYSCFG_BASE))
#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))
#endif

// Reads a register and discards the value: the read-back that completes a clock enable.
inline void reg_read_back(const io_reg32& reg) {
  const uint32_t value = reg;
  (void)value;
}

// ---- Clock-enable bits ------------------------------------------------------------------

inline constexpr uint32_t RCC_AHBENR_GPIOAEN = 1u << 17;
inline constexpr uint32_t RCC_AHBENR_GPIOBEN = 1u << 18;
inline constexpr uint32_t RCC_AHBENR_GPIOCEN = 1u << 19;
inline constexpr uint32_t RCC_AHBENR_GPIOFEN = 1u << 22;
inline constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1u << 0;
inline constexpr uint32_t RCC_APB2ENR_USART1EN = 1u << 14;
inline constexpr uint32_t RCC_APB1ENR_TIM6EN = 1u << 4;
inline constexpr uint32_t RCC_APB1ENR_PWREN = 1u << 28;

// ---- Register fields ----------------------------------------------------------------------

inline constexpr uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr uint32_t RCC_CR_HSITRIM_Pos = 3;
inline constexpr uint32_t RCC_CR_HSITRIM = 0x1Fu << RCC_CR_HSITRIM_Pos;
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;
inline constexpr uint32_t RCC_CFGR_SW = 0x3u << 0;
inline constexpr uint32_t RCC_CFGR_SWS_Pos = 2;
inline constexpr uint32_t RCC_CFGR_SWS = 0x3u << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0x0;
inline constexpr uint32_t RCC_CFGR_SW_HSE = 0x1;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 0x2;
inline constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr uint32_t RCC_CFGR_HPRE = 0xFu << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE_Pos = 8;
inline constexpr uint32_t RCC_CFGR_PPRE = 0x7u << RCC_CFGR_PPRE_Pos;
inline constexpr uint32_t RCC_CFGR_PLLSRC = 0x3u << 15;
inline constexpr uint32_t RCC_CFGR_PLLSRC_HSE = 0x2u << 15;  // HSE / PREDIV; 00 is HSI / 2
inline constexpr uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;
inline constexpr uint32_t RCC_CFGR_PLLMUL_Pos = 18;
inline constexpr uint32_t RCC_CFGR_PLLMUL = 0xFu << RCC_CFGR_PLLMUL_Pos;  // 0 is x2, 14 and 15 x16
inline constexpr uint32_t RCC_CFGR2_PREDIV = 0xFu << 0;                   // divider - 1
inline constexpr uint32_t RCC_CFGR3_USART1SW = 0x3u << 0;
inline constexpr uint32_t RCC_CFGR3_USART1SW_PCLK = 0x0;
inline constexpr uint32_t RCC_CFGR3_USART1SW_SYSCLK = 0x1;
inline constexpr uint32_t RCC_CFGR3_USART1SW_LSE = 0x2;
inline constexpr uint32_t RCC_CFGR3_USART1SW_HSI = 0x3;

inline constexpr uint32_t FLASH_ACR_LATENCY = 0x7u << 0;
inline constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;

inline constexpr uint32_t SYSCFG_CFGR1_MEM_MODE = 0x3u << 0;  // 0b11: SRAM at address 0

inline constexpr uint32_t TIM_CR1_CEN = 1u << 0;
inline constexpr uint32_t TIM_CR1_ARPE = 1u << 7;
inline constexpr uint32_t TIM_DIER_UIE = 1u << 0;
inline constexpr uint32_t TIM_SR_UIF = 1u << 0;
inline constexpr uint32_t TIM_EGR_UG = 1u << 0;

inline constexpr uint32_t USART_CR1_UE = 1u << 0;
inline constexpr uint32_t USART_CR1_RE = 1u << 2;
inline constexpr uint32_t USART_CR1_TE = 1u << 3;
inline constexpr uint32_t USART_CR1_IDLEIE = 1u << 4;
inline constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;
inline constexpr uint32_t USART_CR1_TCIE = 1u << 6;
inline constexpr uint32_t USART_CR1_TXEIE = 1u << 7;
inline constexpr uint32_t USART_CR1_PEIE = 1u << 8;
inline constexpr uint32_t USART_CR1_PS = 1u << 9;
inline constexpr uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr uint32_t USART_CR1_M0 = 1u << 12;
inline constexpr uint32_t USART_CR1_OVER8 = 1u << 15;
inline constexpr uint32_t USART_CR2_STOP = 0x3u << 12;
inline constexpr uint32_t USART_CR2_TXINV = 1u << 17;
inline constexpr uint32_t USART_CR3_EIE = 1u << 0;
inline constexpr uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1u << 9;
inline constexpr uint32_t USART_CR3_ONEBIT = 1u << 11;
inline constexpr uint32_t USART_RQR_RXFRQ = 1u << 3;
inline constexpr uint32_t USART_ISR_PE = 1u << 0;
inline constexpr uint32_t USART_ISR_FE = 1u << 1;
inline constexpr uint32_t USART_ISR_NF = 1u << 2;
inline constexpr uint32_t USART_ISR_ORE = 1u << 3;
inline constexpr uint32_t USART_ISR_RXNE = 1u << 5;
inline constexpr uint32_t USART_ISR_TC = 1u << 6;
inline constexpr uint32_t USART_ISR_TXE = 1u << 7;
inline constexpr uint32_t USART_ISR_TEACK = 1u << 21;
inline constexpr uint32_t USART_ISR_REACK = 1u << 22;
inline constexpr uint32_t USART_ICR_PECF = 1u << 0;  // the four error clears sit at their ISR flags
inline constexpr uint32_t USART_ICR_FECF = 1u << 1;
inline constexpr uint32_t USART_ICR_NCF = 1u << 2;
inline constexpr uint32_t USART_ICR_ORECF = 1u << 3;

inline constexpr uint32_t SysTick_CSR_ENABLE = 1u << 0;
inline constexpr uint32_t SysTick_CSR_TICKINT = 1u << 1;
inline constexpr uint32_t SysTick_CSR_CLKSOURCE = 1u << 2;  // 1: HCLK
inline constexpr uint32_t SysTick_RVR_RELOAD = 0x00FFFFFF;

inline constexpr uint32_t NVIC_PRIO_BITS = 2;  // bits 7:6 of each priority byte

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

#if defined(BOARD_HOST_TRACE)
// Host builds that check access order: told of every mask (true) and restore (false).
inline void (*host_irq_observer)(bool masked) = nullptr;
#endif

// Masks every configurable-priority interrupt (PRIMASK) and returns the previous mask.
inline uint32_t irq_mask_save() {
#if defined(BOARD_HOST)
#if defined(BOARD_HOST_TRACE)
  if (host_irq_observer) host_irq_observer(true);
#endif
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
#if defined(BOARD_HOST_TRACE)
  if (host_irq_observer) host_irq_observer(false);
#endif
#else
  __asm volatile("msr primask, %0" ::"r"(primask) : "memory");
#endif
}
