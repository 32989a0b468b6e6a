// Clock steps on the host: the firmware's sequence, a PLL that never locks, a PLL the
// starter left running, and a clock switch that never completes.
#include <gtest/gtest.h>

#include <ostream>

#include "host_chip.h"

namespace {

RCC_OscInitTypeDef firmware_osc() {
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSI;
  osc.PLL.PLLMUL = RCC_PLL_MUL12;
  osc.PLL.PREDIV = RCC_PREDIV_DIV1;
  return osc;
}

// AHB runs undivided and APB at 1/16, so a 48 MHz core gives a 3 MHz peripheral bus.
RCC_ClkInitTypeDef firmware_clk() {
  return {RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1, RCC_SYSCLKSOURCE_PLLCLK,
          RCC_SYSCLK_DIV1, RCC_HCLK_DIV16};
}

uint32_t trim() {
  return (host_RCC.CR & RCC_CR_HSITRIM) >> RCC_CR_HSITRIM_Pos;
}

// RCC as the driver's waits see it: the PLL locks one tick after it is switched on (if it
// locks at all) and unlocks when switched off; SWS follows SW once the source is ready.
class Clocks : public HostChip {
 protected:
  void SetUp() override {
    HostChip::SetUp();
    // HAL_Init sets the SysTick reload for 8 MHz (7999), which the test without a lock later
    // expects to find unchanged.
    HAL_Init();
    host_chip::world = [this] { model(); };
  }
  void model() {
    RCC_TypeDef& rcc = host_RCC;
    if ((rcc.CR & RCC_CR_PLLON) == 0) {
      rcc.CR = rcc.CR & ~RCC_CR_PLLRDY;
    } else if (pll_locks) {
      rcc.CR = rcc.CR | RCC_CR_PLLRDY;
    }
    const uint32_t sw = rcc.CFGR & RCC_CFGR_SW;
    // Only the PLL has to be ready first; any other source counts as ready at once.
    const bool ready = sw != RCC_CFGR_SW_PLL || (rcc.CR & RCC_CR_PLLRDY);
    // The comparison with SWS lets this run only on an actual change, so latency_at_switch keeps
    // the wait state of that moment and later passes don't overwrite it.
    if (switch_follows && ready && (rcc.CFGR & RCC_CFGR_SWS) != sw << RCC_CFGR_SWS_Pos) {
      rcc.CFGR = (rcc.CFGR & ~RCC_CFGR_SWS) | sw << RCC_CFGR_SWS_Pos;
      latency_at_switch = host_FLASH.ACR & FLASH_ACR_LATENCY;
    }
  }
  bool pll_locks = true;
  bool switch_follows = true;
  // 99 can't be mistaken for the expected 1 if no switch ever takes place.
  uint32_t latency_at_switch = 99;
};

TEST_F(Clocks, FirmwareSequenceReaches48MHzWithA3MHzBus) {
  RCC_OscInitTypeDef osc = firmware_osc();
  RCC_ClkInitTypeDef clk = firmware_clk();
  RCC_PeriphCLKInitTypeDef periph{RCC_PERIPHCLK_USART1, RCC_USART1CLKSOURCE_PCLK1};
  // Start from HSI because the PCLK selection is zero: without this the check below would pass
  // even if nothing were written.
  host_RCC.CFGR3 = RCC_CFGR3_USART1SW_HSI;
  ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_OK);
  ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&periph), HAL_OK);

  EXPECT_EQ(latency_at_switch, 1u) << "wait state must be set before the switch";
  EXPECT_EQ(host_FLASH.ACR & (FLASH_ACR_LATENCY | FLASH_ACR_PRFTBE), 0x11u);
  // SWS is masked out because the model writes it. The rest is multiplier field 10 for x12
  // (0x280000), PPRE 7 for /16 (0x700) and SW 2 for the PLL: 8 MHz / 2 * 12 = 48 MHz.
  EXPECT_EQ(host_RCC.CFGR & ~RCC_CFGR_SWS, 0x00280702u);  // x12 from HSI/2, APB /16, PLL
  EXPECT_EQ(host_RCC.CFGR3 & RCC_CFGR3_USART1SW, RCC_CFGR3_USART1SW_PCLK);
  EXPECT_EQ(trim(), 16u);
  EXPECT_EQ(SystemCoreClock, 48000000u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 3000000u);
  // One tick per millisecond: 48000000 / 1000 - 1.
  EXPECT_EQ(host_SysTick.RVR, 47999u);
  EXPECT_EQ(host_SysTick.CSR, 0x7u);
}

TEST_F(Clocks, PllThatNeverLocksLeaves8MHz) {
  pll_locks = false;
  RCC_OscInitTypeDef osc = firmware_osc();
  RCC_ClkInitTypeDef clk = firmware_clk();
  const uint32_t begin = host_chip::now;
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
  EXPECT_GT(host_chip::now - begin, 2u) << "gave up before 2 ms";
  EXPECT_LT(host_chip::now - begin, 10u);

  // The clock step is run despite the failed oscillator step. It refuses the unlocked PLL, but by
  // then the wait state and the APB divider are already written, hence 8 MHz / 16 = 500 kHz on the
  // bus.
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_ERROR);
  EXPECT_EQ(host_RCC.CFGR & RCC_CFGR_SW, RCC_CFGR_SW_HSI);
  EXPECT_EQ(host_FLASH.ACR & FLASH_ACR_LATENCY, 1u);
  EXPECT_EQ(host_RCC.CFGR & RCC_CFGR_PPRE, RCC_HCLK_DIV16);
  EXPECT_EQ(SystemCoreClock, 8000000u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 500000u);
  EXPECT_EQ(host_SysTick.RVR, 7999u) << "the tick of HAL_Init stays";
}

// Here the PLL does lock, so the clock step gets as far as requesting the switch and then waits
// for an SWS that never follows. SystemCoreClock must stay at 8 MHz.
TEST_F(Clocks, ClockSwitchThatNeverCompletesTimesOutAfter5s) {
  switch_follows = false;
  RCC_OscInitTypeDef osc = firmware_osc();
  RCC_ClkInitTypeDef clk = firmware_clk();
  ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
  // Taken after the oscillator step so that only the wait for the switch is measured.
  const uint32_t begin = host_chip::now;
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_TIMEOUT);
  EXPECT_GT(host_chip::now - begin, 5000u);
  EXPECT_LT(host_chip::now - begin, 5010u);
  EXPECT_EQ(SystemCoreClock, 8000000u);
}

// The starter left the PLL running as the system clock, with a trim of 10.
struct RunningPll {
  const char* name;
  uint32_t source, mul, prediv;
  HAL_StatusTypeDef osc_status;
  uint32_t core_hz;  // what the clock step then finds running
};
// GoogleTest finds this overload by its name and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const RunningPll& c, std::ostream* os) {
  *os << c.name;
}

class PllLeftRunning : public Clocks, public ::testing::WithParamInterface<RunningPll> {};

// A PLL that already drives the core can't be reconfigured, so the oscillator step only compares
// settings and reports a mismatch as HAL_ERROR. The trim is still brought from 10 to 16, and the
// clock step succeeds in every case with the speed it finds.
TEST_P(PllLeftRunning, IsUsedAsFound) {
  const RunningPll& c = GetParam();
  host_RCC.CR =
      (0x83 & ~RCC_CR_HSITRIM) | (10u << RCC_CR_HSITRIM_Pos) | RCC_CR_PLLON | RCC_CR_PLLRDY;
  // SW and SWS both name the PLL, as after a completed switch. The value is kept to check later
  // that no bit of CFGR changed.
  const uint32_t cfgr = (RCC_CFGR_SW_PLL << RCC_CFGR_SWS_Pos) | RCC_CFGR_SW_PLL | c.source | c.mul;
  host_RCC.CFGR = cfgr;
  host_RCC.CFGR2 = c.prediv;
  RCC_OscInitTypeDef osc = firmware_osc();
  RCC_ClkInitTypeDef clk = firmware_clk();

  EXPECT_EQ(HAL_RCC_OscConfig(&osc), c.osc_status);
  EXPECT_EQ(host_RCC.CR & (RCC_CR_PLLON | RCC_CR_PLLRDY), RCC_CR_PLLON | RCC_CR_PLLRDY);
  EXPECT_EQ(host_RCC.CFGR, cfgr) << "the running PLL was touched";
  EXPECT_EQ(host_RCC.CFGR2, c.prediv);
  EXPECT_EQ(trim(), 16u);

  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_OK);
  EXPECT_EQ(SystemCoreClock, c.core_hz);
  // For the 24 MHz case this is 23999, with a bus of 1.5 MHz below.
  EXPECT_EQ(host_SysTick.RVR, c.core_hz / 1000 - 1);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), c.core_hz / 16);
}

// Multiplier field 4 means x6, so 4 MHz * 6 = 24 MHz. The other predivider still gives 48 MHz
// because this PLL source is HSI/2 whatever PREDIV holds, yet the difference alone makes the
// oscillator step fail.
INSTANTIATE_TEST_SUITE_P(Rcc, PllLeftRunning,
                         ::testing::Values(RunningPll{"AsConfigured", RCC_PLLSOURCE_HSI,
                                                      RCC_PLL_MUL12, 0, HAL_OK, 48000000},
                                           RunningPll{"OtherMultiplier", RCC_PLLSOURCE_HSI,
                                                      4u << RCC_CFGR_PLLMUL_Pos, 0, HAL_ERROR,
                                                      24000000},
                                           RunningPll{"OtherPredivider", RCC_PLLSOURCE_HSI,
                                                      RCC_PLL_MUL12, 1, HAL_ERROR, 48000000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
