// Start-up, interrupt priorities, pins and the scan timer on the host, as the firmware's
// set-up hooks use them.
#include <gtest/gtest.h>

#include <ostream>

#include "host_chip.h"

namespace {

using BringUp = HostChip;

TEST_F(BringUp, InitStartsA1msTickAtPriority0AndRunsTheMspHook) {
  // Starts with SysTick's top byte and PendSV's byte next to it both at 0xC0, so the check below
  // shows the first cleared and the second kept.
  host_SCB.SHPR[1] = 0xC0C00000;
  ASSERT_EQ(HAL_Init(), HAL_OK);
  EXPECT_EQ(host_FLASH.ACR & FLASH_ACR_PRFTBE, FLASH_ACR_PRFTBE);
  // The reload is one less than the count: 8 MHz / 1000 - 1.
  EXPECT_EQ(host_SysTick.RVR, 7999u);
  EXPECT_EQ(host_SysTick.CSR, 0x7u);  // HCLK, interrupt, enabled
  EXPECT_EQ(host_SCB.SHPR[1], 0x00C00000u) << "SysTick priority byte";
  // These two clock enables are the trace by which the test knows that the Msp hook ran.
  EXPECT_EQ(host_RCC.APB2ENR, RCC_APB2ENR_SYSCFGEN);
  EXPECT_EQ(host_RCC.APB1ENR, RCC_APB1ENR_PWREN);
}

struct PriorityCase {
  const char* name;
  IRQn_Type irq;
  uint32_t preempt;
  // A captureless lambda converts to this pointer, so each row can name its register without a
  // switch in the test.
  volatile uint32_t* (*reg)();
  uint32_t expected;  // register value, starting from all ones
};
// Found by gtest through the argument's namespace; a failing case then prints its name instead of
// raw bytes.
void PrintTo(const PriorityCase& c, std::ostream* os) {
  *os << c.name;
}

volatile uint32_t* ipr(int n) {
  return &host_NVIC.IPR[n];
}

// Four priority bytes share a word and the level sits in a byte's top two bits. TIM6 is IRQ 17:
// word 17 / 4 = 4, byte 17 % 4 = 1, and level 2 gives 0x80, hence 0xFFFF80FF. The system
// exceptions have their bytes in SHPR instead.
const PriorityCase kPriorities[] = {
    {"Tim6Level2", TIM6_IRQn, 2, [] { return ipr(4); }, 0xFFFF80FF},
    {"Usart1Level0", USART1_IRQn, 0, [] { return ipr(6); }, 0x00FFFFFF},
    {"SysTickLevel1", SysTick_IRQn, 1, [] { return &host_SCB.SHPR[1]; }, 0x40FFFFFF},
    {"PendSvLevel2", PendSV_IRQn, 2, [] { return &host_SCB.SHPR[1]; }, 0xFF80FFFF},
    {"SvcLevel3", SVCall_IRQn, 3, [] { return &host_SCB.SHPR[0]; }, 0xC0FFFFFF},
};

class Priority : public HostChip, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(Priority, LandsInItsOwnByteOnly) {
  const PriorityCase& c = GetParam();
  // From all ones even level 0 shows as a change, and the unused low six bits of the byte must
  // come out cleared.
  for (auto& word : host_NVIC.IPR) word = 0xFFFFFFFF;
  for (auto& word : host_SCB.SHPR) word = 0xFFFFFFFF;
  HAL_NVIC_SetPriority(c.irq, c.preempt, 0);
  EXPECT_EQ(*c.reg(), c.expected);
  // The expected value covers the other three bytes of the word; this count of altered words
  // covers the rest of both register arrays.
  int changed = 0;
  for (auto& word : host_NVIC.IPR) changed += word != 0xFFFFFFFF;
  for (auto& word : host_SCB.SHPR) changed += word != 0xFFFFFFFF;
  EXPECT_EQ(changed, 1);
}

INSTANTIATE_TEST_SUITE_P(Nvic, Priority, ::testing::ValuesIn(kPriorities),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BringUp, SerialHookSetsUpPa9Pa10AndTheInterruptOnlyForUsart1) {
  // A block at an address other than USART1's: the hook must tell the ports apart by `Instance`
  // and leave clocks, pins and NVIC at their reset values.
  USART_TypeDef other{};
  UART_HandleTypeDef uart{};
  uart.Instance = &other;
  HAL_UART_MspInit(&uart);
  EXPECT_EQ(host_RCC.APB2ENR, 0u);
  EXPECT_EQ(host_GPIOA.MODER, 0x28000000u);
  EXPECT_EQ(host_NVIC.ISER, 0u);

  uart.Instance = USART1;
  // Level 3 in all four bytes, so that level 0 for IRQ 27, the top byte of word 6, is visible and
  // its neighbours can be seen to survive.
  host_NVIC.IPR[6] = 0xC0C0C0C0;
  HAL_UART_MspInit(&uart);
  EXPECT_EQ(host_RCC.APB2ENR, RCC_APB2ENR_USART1EN);
  EXPECT_EQ(host_RCC.AHBENR, 0x14u | RCC_AHBENR_GPIOAEN);
  EXPECT_EQ(host_GPIOA.MODER, 0x28280000u) << "PA9, PA10 alternate; PA13, PA14 kept";
  // AFR[1] serves pins 8 to 15 with four bits each: function 1 for PA9 lands in bits 4 to 7, for
  // PA10 in bits 8 to 11.
  EXPECT_EQ(host_GPIOA.AFR[1], 0x00000110u);
  EXPECT_EQ(host_GPIOA.AFR[0], 0u);
  // Both bits set for PA9 and PA10, in bits 18 to 21, on top of PA13's reset value.
  EXPECT_EQ(host_GPIOA.OSPEEDR, 0x0C3C0000u);
  EXPECT_EQ(host_GPIOA.PUPDR, 0x24000000u);
  EXPECT_EQ(host_GPIOA.OTYPER, 0u);
  EXPECT_EQ(host_NVIC.IPR[6], 0x00C0C0C0u);
  EXPECT_EQ(host_NVIC.ISER, 1u << 27);
}

TEST_F(BringUp, PinsKeepTheirNeighboursAndLatchesWriteThroughBsrr) {
  // Each register starts with a pattern that the new settings must alter for the chosen pins, so
  // both a missed field and a damaged neighbour show.
  host_GPIOC.MODER = 0xFFFFFFFF;
  host_GPIOC.PUPDR = 0xAAAAAAAA;
  host_GPIOC.OSPEEDR = 0xFFFFFFFF;
  host_GPIOC.OTYPER = 0xFFFF;
  // Mask 0x6000 is pins 13 and 14, whose two-bit fields are bits 26 to 29. In MODER the top byte
  // goes from 11 11 11 11 to 11 01 01 11, which is 0xD7.
  GPIO_InitTypeDef pins{0x6000, GPIO_MODE_OUTPUT_PP, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0};
  HAL_GPIO_Init(GPIOC, &pins);
  EXPECT_EQ(host_GPIOC.MODER, 0xD7FFFFFFu);
  EXPECT_EQ(host_GPIOC.PUPDR, 0x96AAAAAAu);
  EXPECT_EQ(host_GPIOC.OSPEEDR, 0xC3FFFFFFu);
  EXPECT_EQ(host_GPIOC.OTYPER, 0x9FFFu);

  HAL_GPIO_WritePin(GPIOC, 0xE000, GPIO_PIN_RESET);
  // The upper half of BSRR resets pins and the lower half sets them, so no read-modify-write of
  // the output latch is needed. As plain memory it keeps the last value written.
  EXPECT_EQ(host_GPIOC.BSRR, 0xE0000000u);
  HAL_GPIO_WritePin(GPIOB, 0xFFFF, GPIO_PIN_SET);
  EXPECT_EQ(host_GPIOB.BSRR, 0x0000FFFFu);
}

// The scan timer as the firmware sets it up: 1 MHz count, 4 ms period, preload on.
class ScanTimer : public HostChip {
 protected:
  // Only fills in the handle. Each test calls HAL_TIM_Base_Init itself, which lets them check a
  // start before set-up too.
  void SetUp() override {
    HostChip::SetUp();
    tim.Instance = TIM6;
    // Prescaler and period both count from zero: 5 divides by 6, and 3999 spans 4000 counts, 4 ms
    // at 1 MHz.
    tim.Init.Prescaler = 5;
    tim.Init.CounterMode = TIM_COUNTERMODE_UP;
    tim.Init.Period = 3999;
    tim.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
  }
  TIM_HandleTypeDef tim{};
};

TEST_F(ScanTimer, SetUpForcesAnUpdateAndLeavesItsFlagPending) {
  // Raised beforehand because writing EGR has no effect on plain memory; a set-up that cleared the
  // flag would fail the SR check below.
  host_TIM6.SR = TIM_SR_UIF;  // what the forced update raises on the chip
  ASSERT_EQ(HAL_TIM_Base_Init(&tim), HAL_OK);
  // Preload on but the counter still stopped; the start adds bit 0 and makes it 0x81.
  EXPECT_EQ(host_TIM6.CR1, 0x0080u);
  EXPECT_EQ(host_TIM6.PSC, 5u);
  EXPECT_EQ(host_TIM6.ARR, 3999u);
  EXPECT_EQ(host_TIM6.EGR, TIM_EGR_UG);
  EXPECT_EQ(host_TIM6.SR, TIM_SR_UIF) << "the first update must stay pending";
  EXPECT_EQ(host_RCC.APB1ENR, RCC_APB1ENR_TIM6EN);
  EXPECT_EQ(host_NVIC.IPR[4], 0x00008000u);
  EXPECT_EQ(host_NVIC.ISER, 1u << 17);
  EXPECT_EQ(host_chip::tim_updates, 0);

  ASSERT_EQ(HAL_TIM_Base_Start_IT(&tim), HAL_OK);
  EXPECT_EQ(host_TIM6.DIER, 0x0001u);
  EXPECT_EQ(host_TIM6.CR1, 0x0081u);
  // The pending update is the interrupt taken right away: one callback, flag cleared.
  HAL_TIM_IRQHandler(&tim);
  EXPECT_EQ(host_chip::tim_updates, 1);
  EXPECT_EQ(host_TIM6.SR & TIM_SR_UIF, 0u);
  // With the flag gone, a second entry must not count another period.
  HAL_TIM_IRQHandler(&tim);
  EXPECT_EQ(host_chip::tim_updates, 1);
}

TEST_F(ScanTimer, RefusesAMissingHandleAndAStartBeforeSetUp) {
  EXPECT_EQ(HAL_TIM_Base_Init(nullptr), HAL_ERROR);
  tim.Instance = nullptr;
  EXPECT_EQ(HAL_TIM_Base_Init(&tim), HAL_ERROR);
  // A valid instance again, but the handle has still not been through a successful set-up, and
  // that alone must stop the start.
  tim.Instance = TIM6;
  EXPECT_EQ(HAL_TIM_Base_Start_IT(&tim), HAL_ERROR);
  EXPECT_EQ(host_TIM6.CR1 & TIM_CR1_CEN, 0u);
}

// Set-up without HAL_TIM_Base_Start_IT leaves DIER at 0. The handler needs both flag and enable,
// and must leave the flag up for a later start.
TEST_F(ScanTimer, UpdateFlagWithoutItsInterruptEnabledCallsNothing) {
  ASSERT_EQ(HAL_TIM_Base_Init(&tim), HAL_OK);
  host_TIM6.SR = TIM_SR_UIF;
  HAL_TIM_IRQHandler(&tim);
  EXPECT_EQ(host_chip::tim_updates, 0);
  EXPECT_EQ(host_TIM6.SR, TIM_SR_UIF);
}

}  // namespace
