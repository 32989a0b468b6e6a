// Host port blocks with an access log, and the fake driver operations the test logic calls.
#include "fake_board.h"

#include <cstdio>
#include <cstring>

extern "C" {
// Reset puts these blocks into their start state before a test; RegName tells the port and clock
// blocks apart by address.
GPIO_TypeDef host_GPIOA, host_GPIOB, host_GPIOC, host_GPIOF;
TIM_TypeDef host_TIM6;
USART_TypeDef host_USART1;
RCC_TypeDef host_RCC;
}

namespace fake {

std::vector<std::string> timeline;
bool log_registers = true;
Driver driver;

namespace {

// Indexed by byte offset / 4, so the order must follow the layout of GPIO_TypeDef: BSRR at offset
// 0x18 is entry 24 / 4 = 6.
constexpr const char* kGpioRegs[] = {"MODER", "OTYPER", "OSPEEDR", "PUPDR", "IDR", "ODR",
                                     "BSRR",  "LCKR",   "AFRL",    "AFRH",  "BRR"};
// Same rule for RCC_TypeDef: AHBENR at offset 0x14 is entry 5.
constexpr const char* kRccRegs[] = {"CR",      "CFGR",    "CIR",     "APB2RSTR", "APB1RSTR",
                                    "AHBENR",  "APB2ENR", "APB1ENR", "BDCR",     "CSR",
                                    "AHBRSTR", "CFGR2",   "CFGR3",   "CR2"};

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Finds the block whose address range holds the register, then turns the offset into a name such
// as "A.BSRR". Addresses are compared as integers because ordering pointers into unrelated objects
// has no guaranteed result in C++. An address outside the four ports and RCC gives "?".
std::string RegName(const volatile void* reg) {
  const auto at = reinterpret_cast<uintptr_t>(reg);
  struct Block {
    const void* base;
    const char* name;
  };
  const Block ports[] = {
      {&host_GPIOA, "A"}, {&host_GPIOB, "B"}, {&host_GPIOC, "C"}, {&host_GPIOF, "F"}};
  for (const auto& b : ports) {
    const auto base = reinterpret_cast<uintptr_t>(b.base);
    if (at >= base && at < base + sizeof(GPIO_TypeDef)) {
      return std::string(b.name) + "." + kGpioRegs[(at - base) / 4];
    }
  }
  const auto rcc = reinterpret_cast<uintptr_t>(&host_RCC);
  if (at >= rcc && at < rcc + sizeof(RCC_TypeDef)) {
    return std::string("RCC.") + kRccRegs[(at - rcc) / 4];
  }
  return "?";
}

// Reset installs this as host_reg_observer. Its text must stay identical to what R() and W()
// build, since tests compare whole strings.
void Observe(const volatile void* reg, bool write, uint32_t value) {
  if (!log_registers) return;
  timeline.push_back(std::string(write ? "W " : "R ") + RegName(reg) + " " + Hex(value));
}

// Each fake operation calls this first, so its entry is in the timeline even when the operation
// then throws. try_emplace keeps the LED values of the first call; later calls of the same
// operation leave them alone.
void Called(const char* op) {
  timeline.push_back(op);
  driver.leds_at_first.try_emplace(op, Driver::LedSnapshot{LED_Ar, LED_RTxD});
}

// Uses find rather than operator[], so asking for an operation without a set result adds no entry
// to the map.
HAL_StatusTypeDef Result(const char* op) {
  const auto it = driver.status.find(op);
  return it == driver.status.end() ? HAL_OK : it->second;
}

}  // namespace

// R("C.IDR", 0x4000) gives "R C.IDR 0x00004000".
std::string R(const char* reg, uint32_t value) {
  return std::string("R ") + reg + " " + Hex(value);
}
std::string W(const char* reg, uint32_t value) {
  return std::string("W ") + reg + " " + Hex(value);
}

// host_LED_Chan stays null until the timer callback has run once. The result is a reference, so a
// test can also set the phase through it.
uint8_t& LedChan() {
  if (host_LED_Chan == nullptr) {
    // Any call publishes the counter; one for another timer changes nothing else.
    TIM_HandleTypeDef other{};
    other.Instance = reinterpret_cast<TIM_TypeDef*>(uintptr_t{0x40000400});
    HAL_TIM_PeriodElapsedCallback(&other);
  }
  return *host_LED_Chan;
}

// The order matters: observers go first so the clearing is not observed, the timeline is emptied
// after LedChan() may have run the callback, and Observe is installed last. Results and limits set
// in driver before this call are lost.
void Reset() {
  host_reg_observer = nullptr;
  host_irq_observer = nullptr;
  host_GPIOA = GPIO_TypeDef{};
  host_GPIOB = GPIO_TypeDef{};
  host_GPIOC = GPIO_TypeDef{};
  host_GPIOF = GPIO_TypeDef{};
  host_RCC = RCC_TypeDef{};
  host_RCC.AHBENR.value = 0x00000014;
  std::memset(&host_TIM6, 0, sizeof host_TIM6);
  std::memset(&host_USART1, 0, sizeof host_USART1);
  LED_Ar = 0;
  LED_Noise = 0;
  LED_RTxD = 0;
  LED_Cd = 0;
  IN_Stat = 0;
  OUT_Reg = 0;
  RxD_Byte[0] = 0;
  std::memset(static_cast<void*>(&huart1), 0, sizeof huart1);
  std::memset(static_cast<void*>(&htim6), 0, sizeof htim6);
  LedChan() = 0;
  driver = Driver{};
  timeline.clear();
  log_registers = true;
  // From here on, register accesses reach the timeline.
  host_reg_observer = Observe;
}

}  // namespace fake

using fake::driver;

extern "C" {

// Returns to its caller, so the code under test runs on after a failure and a test can count the
// calls.
void Error_Handler(void) {
  fake::Called("Error_Handler");
  ++driver.error_handler_calls;
}

HAL_StatusTypeDef HAL_Init(void) {
  fake::Called("HAL_Init");
  return fake::Result("HAL_Init");
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
  fake::Called("HAL_RCC_OscConfig");
  // Copied by value, because the caller's struct may be a local that is gone when the test looks.
  driver.osc = *osc;
  return fake::Result("HAL_RCC_OscConfig");
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t flash_latency) {
  fake::Called("HAL_RCC_ClockConfig");
  driver.clk = *clk;
  driver.flash_latency = flash_latency;
  return fake::Result("HAL_RCC_ClockConfig");
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* periph) {
  fake::Called("HAL_RCCEx_PeriphCLKConfig");
  driver.periph = *periph;
  return fake::Result("HAL_RCCEx_PeriphCLKConfig");
}

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pins, GPIO_PinState state) {
  fake::Called("HAL_GPIO_WritePin");
  driver.gpio_writes.push_back({port, pins, state});
}

void HAL_GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init) {
  fake::Called("HAL_GPIO_Init");
  driver.gpio_inits.push_back({port, *init});
}

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
  fake::Called("HAL_TIM_Base_Init");
  driver.tim_init_handle = htim;
  // The pointer shows which handle was passed; the copy keeps its settings as they were at this
  // call, whatever is changed later.
  std::memcpy(static_cast<void*>(&driver.tim_at_init), htim, sizeof *htim);
  return fake::Result("HAL_TIM_Base_Init");
}

// Produces no ticks; a test makes them by calling HAL_TIM_PeriodElapsedCallback itself.
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
  fake::Called("HAL_TIM_Base_Start_IT");
  driver.tim_start_handle = htim;
  return fake::Result("HAL_TIM_Base_Start_IT");
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  fake::Called("HAL_UART_Init");
  driver.uart_init_handle = huart;
  std::memcpy(static_cast<void*>(&driver.uart_at_init), huart, sizeof *huart);
  return fake::Result("HAL_UART_Init");
}

uint32_t HAL_UART_GetState(UART_HandleTypeDef* huart) {
  fake::Called("HAL_UART_GetState");
  if (huart != &huart1) return 0xFF;  // a wrong handle shows as a state that re-arms
  // With a limit of 3, three calls return the state and the fourth throws; a limit of 0 throws at
  // once. Calls with a wrong handle return earlier and are not counted.
  if (driver.get_state_limit >= 0 && driver.get_state_calls >= driver.get_state_limit) {
    throw fake::StopLoop{};
  }
  ++driver.get_state_calls;
  return driver.uart_state;
}

// Only records the request. No byte is stored in data and no callback runs.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* data, uint16_t size) {
  fake::Called("HAL_UART_Receive_IT");
  driver.receives.push_back({huart, data, size});
  return fake::Result("HAL_UART_Receive_IT");
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const volatile uint8_t* data,
                                    uint16_t size, uint32_t timeout_ms) {
  fake::Called("HAL_UART_Transmit");
  // Keeps both the pointer and the byte it points to now, since the loop can change that byte
  // after sending. Just the first byte is read, whatever the size.
  driver.transmits.push_back({huart, data, *data, size, timeout_ms, LED_Noise});
  return fake::Result("HAL_UART_Transmit");
}

}  // extern "C"
