// Serial driver on the host: baud divider, set-up failures, state word, the receive state
// machine with its error paths, and the blocking transmit with its time-out.
#include <gtest/gtest.h>

#include <ostream>

#include "host_chip.h"

namespace {

// ---- Baud divider ------------------------------------------------------------------------

struct DividerCase {
  const char* name;
  uint32_t core_hz;   // SystemCoreClock (HCLK)
  uint32_t cfgr;      // RCC CFGR: bus divider and, for SYSCLK, the running source
  uint32_t usart1sw;  // RCC CFGR3 USART1SW
  uint32_t baud;
  HAL_StatusTypeDef status;
  uint32_t brr;  // when the set-up succeeds
};
void PrintTo(const DividerCase& c, std::ostream* os) {
  *os << c.name;
}

// SW is the source asked for and SWS the one running, so both carry the PLL code. The PLL
// multiplies half of the 8 MHz HSI by 12.
constexpr uint32_t kPll48 = (RCC_CFGR_SW_PLL << RCC_CFGR_SWS_Pos) | RCC_CFGR_SW_PLL | RCC_PLL_MUL12;

const DividerCase kDividers[] = {
    {"Firmware3MHz", 48000000, RCC_HCLK_DIV16, RCC_CFGR3_USART1SW_PCLK, 16660, HAL_OK, 180},
    // A failed PLL leaves 8 MHz / 16: the same line rate from the real bus clock.
    {"FailedPll500kHz", 8000000, RCC_HCLK_DIV16, RCC_CFGR3_USART1SW_PCLK, 16660, HAL_OK, 30},
    {"RoundsUp", 48000000, RCC_HCLK_DIV16, RCC_CFGR3_USART1SW_PCLK, 9600, HAL_OK, 313},
    {"RoundsDown", 8000000, RCC_HCLK_DIV1, RCC_CFGR3_USART1SW_PCLK, 115200, HAL_OK, 69},
    {"KernelHsi", 48000000, RCC_HCLK_DIV16, RCC_CFGR3_USART1SW_HSI, 16660, HAL_OK, 480},
    {"KernelSysclk", 48000000, kPll48 | RCC_HCLK_DIV16, RCC_CFGR3_USART1SW_SYSCLK, 16660, HAL_OK,
     2881},
    {"SmallestDivider", 8000000, RCC_HCLK_DIV16, RCC_CFGR3_USART1SW_PCLK, 32000, HAL_OK, 16},
    {"DividerBelow16", 8000000, RCC_HCLK_DIV16, RCC_CFGR3_USART1SW_PCLK, 33334, HAL_ERROR, 0},
    {"KernelLseTooSlow", 48000000, RCC_HCLK_DIV16, RCC_CFGR3_USART1SW_LSE, 9600, HAL_ERROR, 0},
    {"DividerAbove16Bits", 48000000, kPll48, RCC_CFGR3_USART1SW_SYSCLK, 300, HAL_ERROR, 0},
    {"ZeroRate", 48000000, RCC_HCLK_DIV16, RCC_CFGR3_USART1SW_PCLK, 0, HAL_ERROR, 0},
};

// The fixture has already set the port up at 16660 Bd, so each case is a second set-up of a ready
// port, and a failing one must take it back to reset.
class Divider : public SerialPort, public ::testing::WithParamInterface<DividerCase> {};

TEST_P(Divider, FromTheSelectedKernelClock) {
  const DividerCase& c = GetParam();
  SystemCoreClock = c.core_hz;
  host_RCC.CFGR = c.cfgr;
  host_RCC.CFGR3 = c.usart1sw;
  // Clears the fixture's own 180, which would otherwise pass for the result of the first case.
  host_USART1.BRR = 0;
  uart.Init.BaudRate = c.baud;
  ASSERT_EQ(HAL_UART_Init(&uart), c.status);
  if (c.status == HAL_OK) {
    EXPECT_EQ(host_USART1.BRR, c.brr);
    EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_READY);
  } else {
    // A port that could not be set up refuses transfers instead of losing them.
    EXPECT_EQ(host_USART1.CR1 & USART_CR1_UE, 0u);
    EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_RESET);
    const uint8_t byte = 10;
    EXPECT_EQ(HAL_UART_Transmit(&uart, &byte, 1, 50), HAL_BUSY);
    EXPECT_EQ(HAL_UART_Receive_IT(&uart, rx_byte, 1), HAL_BUSY);
  }
}

INSTANTIATE_TEST_SUITE_P(Uart, Divider, ::testing::ValuesIn(kDividers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Set-up ------------------------------------------------------------------------------

using UartSetup = SerialPort;

TEST_F(UartSetup, LeavesTheFirmwaresRegisterValues) {
  // Bits 0, 2 and 3: port, receiver and transmitter enabled, no interrupt yet.
  EXPECT_EQ(host_USART1.CR1, 0x0000000Du);
  // Bit 17 inverts the transmit line.
  EXPECT_EQ(host_USART1.CR2, 0x00020000u);
  EXPECT_EQ(host_USART1.CR3, 0x00000000u);
  EXPECT_EQ(host_USART1.BRR, 180u);
  ASSERT_EQ(HAL_UART_Receive_IT(&uart, rx_byte, 1), HAL_OK);
  // Arming adds bit 5, receive data, and bit 8, parity error; bit 0 of CR3 below is the interrupt
  // for framing, noise and overrun errors.
  EXPECT_EQ(host_USART1.CR1, 0x0000012Du);
  EXPECT_EQ(host_USART1.CR3, 0x00000001u);
}

struct AckCase {
  const char* name;
  uint32_t ack;      // USART ISR bit that comes late
  uint32_t arrives;  // ms after the set-up began; 0: never
  HAL_StatusTypeDef status;
};
void PrintTo(const AckCase& c, std::ostream* os) {
  *os << c.name;
}

class EnableAck : public SerialPort, public ::testing::WithParamInterface<AckCase> {};

TEST_P(EnableAck, WaitsUpToTheLimit) {
  const AckCase& c = GetParam();
  // Only the acknowledge under test is missing. The other is up from the start, so each of the two
  // waits is tried by itself.
  host_USART1.ISR = 0x000000C0 | ((USART_ISR_TEACK | USART_ISR_REACK) & ~c.ack);
  // The fixture's set-up left the port ready; putting it back to reset makes this a first set-up.
  uart.gState = HAL_UART_STATE_RESET;
  const uint32_t begin = host_chip::now;
  // Time moves only when the driver reads the tick, so the very long limit costs loop turns and
  // not real waiting.
  host_chip::world = [&] {
    // The first tick read is the set-up's start; count from there.
    if (c.arrives != 0 && host_chip::now - begin > c.arrives) {
      host_USART1.ISR = host_USART1.ISR | c.ack;
    }
  };
  EXPECT_EQ(HAL_UART_Init(&uart), c.status);
  if (c.status == HAL_TIMEOUT) {
    EXPECT_GT(host_chip::now - begin, 0x1FFFFFFu) << "gave up before the limit";
    EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_RESET);
  } else {
    EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_READY);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Uart, EnableAck,
    ::testing::Values(AckCase{"TransmitAckAtLimit", USART_ISR_TEACK, 0x1FFFFFF, HAL_OK},
                      AckCase{"ReceiveAckAtLimit", USART_ISR_REACK, 0x1FFFFFF, HAL_OK},
                      AckCase{"TransmitAckNever", USART_ISR_TEACK, 0, HAL_TIMEOUT},
                      AckCase{"ReceiveAckNever", USART_ISR_REACK, 0, HAL_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reception ---------------------------------------------------------------------------

// An armed one-byte reception, as the test loop keeps it.
class Reception : public SerialPort {
 protected:
  void SetUp() override {
    SerialPort::SetUp();
    ASSERT_EQ(HAL_UART_Receive_IT(&uart, rx_byte, 1), HAL_OK);
    ASSERT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_BUSY_RX);
  }
  // The receiver's interrupt with these ISR flags and this byte in RDR.
  void interrupt(uint32_t isr, uint8_t rdr) {
    // Assigned and not OR-ed: reading RDR does not clear RXNE in plain memory, so flags of an
    // earlier call would linger.
    host_USART1.ISR = 0x000000C0 | USART_ISR_TEACK | USART_ISR_REACK | isr;
    host_USART1.RDR = rdr;
    // ICR and RQR are zeroed before the handler runs, so what they hold afterwards was written by
    // this call alone.
    host_USART1.ICR = 0;
    host_USART1.RQR = 0;
    HAL_UART_IRQHandler(&uart);
  }
  // Checks that the port is ready with its receive interrupts off, then re-arms as proof. A caller
  // is therefore left with a reception in progress.
  void expect_ended() {
    EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_READY);
    EXPECT_EQ(host_USART1.CR1, 0x0000000Du) << "receive interrupts left on";
    EXPECT_EQ(host_USART1.CR3, 0x00000000u) << "error interrupt left on";
    EXPECT_EQ(HAL_UART_Receive_IT(&uart, rx_byte, 1), HAL_OK) << "cannot re-arm";
  }
};

struct RxCase {
  const char* name;
  uint32_t isr;
  uint8_t rdr;
  int completions;   // receive-complete callbacks
  bool stored;       // rdr landed in the buffer
  uint32_t cleared;  // ICR bits written
};
void PrintTo(const RxCase& c, std::ostream* os) {
  *os << c.name;
}

class RxPath : public Reception, public ::testing::WithParamInterface<RxCase> {};

// The port starts armed for one byte. Whatever mix of data and error flags arrives, the reception
// must be over afterwards, and a byte that is there must be delivered exactly once.
TEST_P(RxPath, EndsTheReceptionCleanly) {
  const RxCase& c = GetParam();
  interrupt(c.isr, c.rdr);
  EXPECT_EQ(host_chip::rx_complete, c.completions);
  // 0xEE is the fixture's fill value. No case sends it, so it still being there means nothing was
  // stored.
  EXPECT_EQ(rx_byte[0], c.stored ? c.rdr : 0xEE);
  EXPECT_EQ(host_USART1.ICR, c.cleared);
  if (c.cleared != 0) {
    EXPECT_EQ(host_USART1.RQR, USART_RQR_RXFRQ) << "pending data left to re-trigger";
    // Error code and clear bits share their positions: overrun with framing is 0x8 | 0x2 = 0xA in
    // both.
    EXPECT_EQ(uart.ErrorCode, c.cleared);
  }
  // This holds for an overrun without data too: the reception ends although no completion callback
  // ran.
  expect_ended();
}

INSTANTIATE_TEST_SUITE_P(
    Uart, RxPath,
    ::testing::Values(
        RxCase{"Complete", USART_ISR_RXNE, 0x5A, 1, true, 0},
        RxCase{"FramingErrorStillDelivers", USART_ISR_RXNE | USART_ISR_FE, 0x33, 1, true,
               USART_ICR_FECF},
        RxCase{"BreakStillDelivers", USART_ISR_RXNE | USART_ISR_FE, 0x00, 1, true, USART_ICR_FECF},
        RxCase{"NoiseStillDelivers", USART_ISR_RXNE | USART_ISR_NF, 0x71, 1, true, USART_ICR_NCF},
        RxCase{"FramingAndNoise", USART_ISR_RXNE | USART_ISR_FE | USART_ISR_NF, 0x42, 1, true,
               USART_ICR_FECF | USART_ICR_NCF},
        // RDR holds the older, intact byte: it completes the reception, once.
        RxCase{"OverrunWithData", USART_ISR_RXNE | USART_ISR_ORE, 0x11, 1, true, USART_ICR_ORECF},
        RxCase{"OverrunAlone", USART_ISR_ORE, 0x22, 0, false, USART_ICR_ORECF},
        RxCase{"OverrunAndFraming", USART_ISR_RXNE | USART_ISR_ORE | USART_ISR_FE, 0x44, 1, true,
               USART_ICR_ORECF | USART_ICR_FECF}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike an overrun, a framing error without RXNE is cleared but does not end the reception; the
// next byte completes it with no re-arming in between.
TEST_F(Reception, ErrorWithoutDataKeepsTheReceptionArmed) {
  interrupt(USART_ISR_FE, 0x00);
  EXPECT_EQ(host_USART1.ICR, USART_ICR_FECF);
  EXPECT_EQ(host_chip::rx_complete, 0);
  EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_BUSY_RX);
  interrupt(USART_ISR_RXNE, 0x61);
  EXPECT_EQ(rx_byte[0], 0x61);
  EXPECT_EQ(host_chip::rx_complete, 1);
}

TEST_F(Reception, DataWhileNothingIsArmedIsDiscarded) {
  // Ends the fixture's reception. The callback only counts, so nothing is armed from here on.
  interrupt(USART_ISR_RXNE, 0x01);
  ASSERT_EQ(host_chip::rx_complete, 1);
  // A second byte (or an overrun) reaching the handler after the reception ended.
  for (uint32_t isr : {USART_ISR_RXNE, USART_ISR_RXNE | USART_ISR_ORE}) {
    // Restored on each pass, since a stray store of 0x02 has to stand out and the first interrupt
    // left 0x01 here.
    rx_byte[0] = 0xEE;
    interrupt(isr, 0x02);
    EXPECT_EQ(host_chip::rx_complete, 1);
    EXPECT_EQ(rx_byte[0], 0xEE);
    EXPECT_EQ(host_USART1.RQR, USART_RQR_RXFRQ);
    // The overrun flag and its clear bit are both bit 3, so this expects 0 on the first pass and
    // 0x8 on the second.
    EXPECT_EQ(host_USART1.ICR, isr & USART_ISR_ORE);
    EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_READY);
  }
}

// A refusal must also leave the running reception's buffer pointer alone: the byte still lands in
// `rx_byte`, not in `other`.
TEST_F(Reception, RearmingWhileArmedIsRefused) {
  uint8_t other[1] = {0};
  EXPECT_EQ(HAL_UART_Receive_IT(&uart, other, 1), HAL_BUSY);
  interrupt(USART_ISR_RXNE, 0x7F);
  EXPECT_EQ(rx_byte[0], 0x7F);
  EXPECT_EQ(other[0], 0);
}

// ---- Transmission ------------------------------------------------------------------------

using Transmit = Reception;

TEST_F(Transmit, SendsTheByteAndKeepsTheReceptionArmed) {
  const volatile uint8_t byte = 10;
  host_USART1.ISR = USART_ISR_TXE | USART_ISR_TEACK | USART_ISR_REACK;  // TC until sent
  uint32_t state_while_sending = 0;
  host_chip::world = [&] {
    // Sampled from inside the driver's wait, the only moment at which the transmit state can be
    // seen in a blocking call.
    state_while_sending = HAL_UART_GetState(&uart);
    // Completion is tied to the byte having reached TDR; without that write TC would stay down and
    // the call would time out.
    if (host_USART1.TDR == 10) host_USART1.ISR = host_USART1.ISR | USART_ISR_TC;
  };
  EXPECT_EQ(HAL_UART_Transmit(&uart, &byte, 1, 50), HAL_OK);
  EXPECT_EQ(host_USART1.TDR, 10u);
  // The state word joins the two directions by OR, so sending and receiving show at the same time.
  EXPECT_EQ(state_while_sending, HAL_UART_STATE_BUSY_TX | HAL_UART_STATE_BUSY_RX);
  EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_BUSY_RX);
  // The receive interrupts were not touched by the transmission.
  EXPECT_EQ(host_USART1.CR1, 0x0000012Du);
}

struct TxCase {
  const char* name;
  uint32_t stuck;    // ISR flag that does not come on time
  uint32_t arrives;  // ms after the call; 0: never
  HAL_StatusTypeDef status;
};
void PrintTo(const TxCase& c, std::ostream* os) {
  *os << c.name;
}

class TxTimeout : public Reception, public ::testing::WithParamInterface<TxCase> {};

// The flag may come when exactly 50 ms have elapsed; only a later reading gives up. Giving up also
// ends the reception that was armed, so the caller has to arm it again.
TEST_P(TxTimeout, GivesUpAfterMoreThan50msAndAbandonsTheReception) {
  const TxCase& c = GetParam();
  const volatile uint8_t byte = 10;
  // Clears just the flag under test: TXE stuck holds the call before the byte is written, TC stuck
  // holds it afterwards.
  host_USART1.ISR = (USART_ISR_TXE | USART_ISR_TC) & ~c.stuck;
  const uint32_t begin = host_chip::now;
  host_chip::world = [&] {
    // For `arrives` 50 the flag rises at a difference of 51, which is 50 ms after the call's start
    // reading.
    if (c.arrives != 0 && host_chip::now - begin > c.arrives) {
      host_USART1.ISR = host_USART1.ISR | c.stuck;
    }
  };
  EXPECT_EQ(HAL_UART_Transmit(&uart, &byte, 1, 50), c.status);
  // A transmission that succeeds at the limit leaves the reception armed; the checks after this
  // block are for time-outs only.
  if (c.status == HAL_OK) {
    EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_BUSY_RX);
    return;
  }
  // The first tick read is the call's start: it gave up at the first reading past 50.
  EXPECT_EQ(host_chip::now - begin, 1u + 51u);
  expect_ended();
  // Busy because `expect_ended` has just armed a new reception, not because the old one survived.
  EXPECT_EQ(HAL_UART_GetState(&uart), HAL_UART_STATE_BUSY_RX) << "re-arm after the time-out";
}

INSTANTIATE_TEST_SUITE_P(Uart, TxTimeout,
                         ::testing::Values(TxCase{"CompleteAtTheLimit", USART_ISR_TC, 50, HAL_OK},
                                           TxCase{"CompleteNever", USART_ISR_TC, 0, HAL_TIMEOUT},
                                           TxCase{"TransmitterStuck", USART_ISR_TXE, 0,
                                                  HAL_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
