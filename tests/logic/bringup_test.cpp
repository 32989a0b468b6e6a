// Bring-up: the order of main, the set-up descriptions, clock enables and the error policy.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_board.h"

namespace {

using fake::R;
using fake::W;
using Log = std::vector<std::string>;

// The descriptions are all 32-bit fields; compare them as word lists for readable diffs.
template <class T>
std::vector<uint32_t> Words(const T& s) {
  // A size that is not a multiple of 4 would lose its last bytes in the division below.
  static_assert(sizeof(T) % 4 == 0);
  std::vector<uint32_t> w(sizeof(T) / 4);
  std::memcpy(w.data(), &s, sizeof(T));
  return w;
}

// Leaves garbage where the next call's locals will live, so fields that are not cleared show.
__attribute__((noinline)) void DirtyStack() {
  // Being volatile keeps the writes from being optimised away, and noinline gives the array a
  // frame of its own, which the next call then reuses.
  volatile uint8_t junk[8192];
  for (auto& b : junk) b = 0xA5;
}

// Reduces the timeline to calls by dropping register accesses. Searching backwards from position 0
// can match only at the start, so this tests for the prefixes "R " and "W ".
Log Ops() {
  Log ops;
  for (const auto& e : fake::timeline) {
    if (e.rfind("R ", 0) != 0 && e.rfind("W ", 0) != 0) ops.push_back(e);
  }
  return ops;
}

const Log kBringUp = {"HAL_Init", "HAL_RCC_OscConfig", "HAL_RCC_ClockConfig",
                      "HAL_RCCEx_PeriphCLKConfig", "HAL_GPIO_WritePin", "HAL_GPIO_WritePin",
                      "HAL_GPIO_WritePin", "HAL_GPIO_WritePin", "HAL_GPIO_Init", "HAL_GPIO_Init",
                      "HAL_GPIO_Init", "HAL_GPIO_Init", "HAL_GPIO_Init", "HAL_UART_Init",
                      "HAL_TIM_Base_Init", "HAL_TIM_Base_Start_IT",
                      // first loop pass, then the second pass's state query ends the test
                      "HAL_UART_GetState", "HAL_UART_Receive_IT", "HAL_UART_GetState"};

class LogicBringUp : public testing::Test {
 protected:
  // The fake board is global state, so each test starts by clearing what the one before left in
  // it.
  void SetUp() override { fake::Reset(); }
  // Runs main until the second loop pass asks for the serial state.
  static void RunMain() {
    // The firmware's main loop does not end by itself; the exception is the way out. With a limit
    // of 1 the first state query is answered and the second throws, which is why kBringUp ends
    // with a second HAL_UART_GetState.
    fake::driver.get_state_limit = 1;
    DirtyStack();
    EXPECT_THROW(firmware_main(), fake::StopLoop);
  }
};

TEST_F(LogicBringUp, MainOrderThenTestSequence) {
  RunMain();
  EXPECT_EQ(Ops(), kBringUp);
  EXPECT_EQ(fake::driver.tim_start_handle, &htim6);
  EXPECT_EQ(fake::driver.uart_init_handle, &huart1);
  EXPECT_EQ(fake::driver.tim_init_handle, &htim6);
  // The scan starts before the first LED states are set; the loop sees both set.
  const auto at_start = fake::driver.leds_at_first.at("HAL_TIM_Base_Start_IT");
  // Both flags are 0 here and 1 at the first state query, so main must set them between starting
  // the timer and entering the loop.
  EXPECT_EQ(at_start.ar, 0);
  EXPECT_EQ(at_start.rtxd, 0);
  const auto at_loop = fake::driver.leds_at_first.at("HAL_UART_GetState");
  EXPECT_EQ(at_loop.ar, 1);
  EXPECT_EQ(at_loop.rtxd, 1);
  EXPECT_EQ(fake::driver.error_handler_calls, 0);
}

// A failing set-up call is followed by Error_Handler and start-up goes on; the results of
// HAL_Init and of starting the timer are ignored.
TEST_F(LogicBringUp, FailuresFallThroughErrorHandler) {
  // `handled` tells whether Error_Handler is expected straight after the failing call.
  const struct {
    const char* op;
    bool handled;
  } cases[] = {
      {"HAL_RCC_OscConfig", true},         {"HAL_RCC_ClockConfig", true},
      {"HAL_RCCEx_PeriphCLKConfig", true}, {"HAL_UART_Init", true},
      {"HAL_TIM_Base_Init", true},         {"HAL_Init", false},
      {"HAL_TIM_Base_Start_IT", false},    {"HAL_UART_Receive_IT", false},
  };
  for (const auto& c : cases) {
    // Each call is tried with every status other than HAL_OK, since the firmware must treat them
    // alike: 8 calls with 3 statuses make 24 runs of main.
    for (HAL_StatusTypeDef status : {HAL_ERROR, HAL_BUSY, HAL_TIMEOUT}) {
      // SetUp runs once per test, not per case, so the log and the forced status of the previous
      // case are cleared here.
      fake::Reset();
      fake::driver.status[c.op] = status;
      RunMain();
      Log want = kBringUp;
      if (c.handled) {
        for (auto it = want.begin(); it != want.end(); ++it) {
          if (*it == c.op) {
            // A failing HAL_UART_Init, for example, gives HAL_UART_Init, Error_Handler,
            // HAL_TIM_Base_Init. Inserting invalidates the iterators, so the loop has to stop
            // right after it.
            want.insert(it + 1, "Error_Handler");
            break;
          }
        }
      }
      EXPECT_EQ(Ops(), want) << c.op << " returning " << status;
    }
  }
}

// The expected structures start zeroed and get only the fields that matter, so the word-by-word
// comparison also demands 0 in every other field. DirtyStack makes a field the firmware forgot to
// clear show up as a difference.
TEST_F(LogicBringUp, ClockDescriptions) {
  DirtyStack();
  SystemClock_Config();
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = 16;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSI;
  osc.PLL.PLLMUL = 0x00280000;
  osc.PLL.PREDIV = RCC_PREDIV_DIV1;
  EXPECT_EQ(Words(fake::driver.osc), Words(osc));

  RCC_ClkInitTypeDef clk{};
  clk.ClockType = 7;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = 0x700;
  EXPECT_EQ(Words(fake::driver.clk), Words(clk));
  EXPECT_EQ(fake::driver.flash_latency, 1u);

  RCC_PeriphCLKInitTypeDef periph{};
  periph.PeriphClockSelection = RCC_PERIPHCLK_USART1;
  periph.Usart1ClockSelection = RCC_USART1CLKSOURCE_PCLK1;
  EXPECT_EQ(Words(fake::driver.periph), Words(periph));
  // The exact list also proves that no Error_Handler call came between the steps.
  EXPECT_EQ(Ops(), (Log{"HAL_RCC_OscConfig", "HAL_RCC_ClockConfig", "HAL_RCCEx_PeriphCLKConfig"}));
}

// Port clocks first (each a read-modify-write and a read-back), then latches low, then modes.
TEST_F(LogicBringUp, PinsClocksThenLatchesThenModes) {
  DirtyStack();
  MX_GPIO_Init();
  // Compares the raw timeline, register accesses included. Each write adds one bit to the value
  // just read: 0x00000014 becomes 0x00080014, then 0x00480014, 0x004A0014 and 0x004E0014. The bits
  // of 0x14 survive throughout, so a plain overwrite would fail.
  EXPECT_EQ(fake::timeline, (Log{R("RCC.AHBENR", 0x00000014),
                                 W("RCC.AHBENR", 0x00080014),
                                 R("RCC.AHBENR", 0x00080014),  // C
                                 R("RCC.AHBENR", 0x00080014),
                                 W("RCC.AHBENR", 0x00480014),
                                 R("RCC.AHBENR", 0x00480014),  // F
                                 R("RCC.AHBENR", 0x00480014),
                                 W("RCC.AHBENR", 0x004A0014),
                                 R("RCC.AHBENR", 0x004A0014),  // A
                                 R("RCC.AHBENR", 0x004A0014),
                                 W("RCC.AHBENR", 0x004E0014),
                                 R("RCC.AHBENR", 0x004E0014),  // B
                                 "HAL_GPIO_WritePin",
                                 "HAL_GPIO_WritePin",
                                 "HAL_GPIO_WritePin",
                                 "HAL_GPIO_WritePin",
                                 "HAL_GPIO_Init",
                                 "HAL_GPIO_Init",
                                 "HAL_GPIO_Init",
                                 "HAL_GPIO_Init",
                                 "HAL_GPIO_Init"}));

  // Each mask has one bit per pin: 0xE000 is pins 13 to 15. Each port's mask covers the pins
  // configured for it further down.
  const struct {
    GPIO_TypeDef* port;
    uint16_t pins;
  } writes[] = {{GPIOC, 0xE000}, {GPIOF, 0x00C3}, {GPIOA, 0x99FF}, {GPIOB, 0xFFFF}};
  // The count is asserted first because the loop indexes the recorded calls.
  ASSERT_EQ(fake::driver.gpio_writes.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fake::driver.gpio_writes[i].port, writes[i].port) << i;
    EXPECT_EQ(fake::driver.gpio_writes[i].pins, writes[i].pins) << i;
    EXPECT_EQ(fake::driver.gpio_writes[i].state, GPIO_PIN_RESET) << i;
  }

  // Port C is set up twice, as its pins differ: 0x6000 (13 and 14) gets a pull-up and 0x8000 (15)
  // does not. Together they make the 0xE000 written above.
  const struct {
    GPIO_TypeDef* port;
    GPIO_InitTypeDef init;
  } inits[] = {{GPIOC, {0x6000, 1, GPIO_PULLUP, 0, 0}},
               {GPIOC, {0x8000, 1, 0, 0, 0}},
               {GPIOF, {0x00C3, 1, 0, 0, 0}},
               {GPIOA, {0x99FF, 1, 0, 0, 0}},
               {GPIOB, {0xFFFF, 1, 0, 0, 0}}};
  ASSERT_EQ(fake::driver.gpio_inits.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(fake::driver.gpio_inits[i].port, inits[i].port) << i;
    EXPECT_EQ(Words(fake::driver.gpio_inits[i].init), Words(inits[i].init)) << i;
  }
}

TEST_F(LogicBringUp, SerialPortSettings) {
  MX_USART1_UART_Init();
  const auto& h = fake::driver.uart_at_init;
  EXPECT_EQ(fake::driver.uart_init_handle, &huart1);
  EXPECT_EQ(h.Instance, USART1);
  // Compares all eight words of Init and both of AdvancedInit, so a setting that should stay at 0
  // is checked as strictly as the others.
  EXPECT_EQ(Words(h.Init), (std::vector<uint32_t>{16660, 0, 0, 0, 12, 0, 0, 0}));
  EXPECT_EQ(Words(h.AdvancedInit), (std::vector<uint32_t>{1, 0x20000}));
}

TEST_F(LogicBringUp, ScanTimerSettings) {
  MX_TIM6_Init();
  const auto& h = fake::driver.tim_at_init;
  EXPECT_EQ(fake::driver.tim_init_handle, &htim6);
  EXPECT_EQ(h.Instance, TIM6);
  // Prescaler, CounterMode, Period, ClockDivision, RepetitionCounter, AutoReloadPreload
  EXPECT_EQ(Words(h.Init), (std::vector<uint32_t>{5, 0, 3999, 0, 0, 0x80}));
}

}  // namespace
