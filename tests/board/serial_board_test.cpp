// A board with its serial line on PB6/PB7 at 9600 Bd: a program that routes USART1 there (AF0)
// echoes each byte the peer sends, and the peer decodes the echoes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/machine.h"
#include "lamp_board.h"

namespace sim {
namespace {

MachineConfig echo_board(std::uint32_t baud) {
  MachineConfig cfg;
  cfg.images = {BOARD_TEST_IMAGES "/usart_echo.elf"};
  cfg.board = testing_boards::lamp_board();
  cfg.board.serial.baud = baud;
  return cfg;
}

TEST(SerialBoard, EchoesOnPb6Pb7At9600Bd) {
  Machine m(echo_board(9600));
  std::vector<ContentionEvent> contentions;
  m.on_event([&](const BoardEvent& e) {
    if (const auto* c = std::get_if<ContentionEvent>(&e)) contentions.push_back(*c);
  });
  const Time bit = period_of(9600);
  const std::vector<std::uint8_t> bytes = {0x00, 0x41, 0x7F, 0xFE, 0xFF};
  // One byte every 30 bits: each echo has left before the next byte completes.
  for (std::size_t i = 0; i < bytes.size(); ++i) m.uart_send(kTicksPerMs + i * 30 * bit, bytes[i]);
  m.run_until(kTicksPerMs + bytes.size() * 30 * bit + 30 * bit);

  ASSERT_FALSE(m.stopped()) << m.stats().why;
  ASSERT_EQ(m.uart_out().size(), bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(m.uart_out()[i].second, std::uint8_t(bytes[i] + 1)) << i;
    // The echo starts after the byte's stop bit has been sampled, within a few bits.
    const Time sent = m.uart_in()[i].first;
    EXPECT_GT(m.uart_out()[i].first, sent + 9 * bit) << i;
    EXPECT_LT(m.uart_out()[i].first, sent + 12 * bit) << i;
  }
  EXPECT_EQ(m.stats().bytes_in, bytes.size());
  EXPECT_EQ(m.stats().bytes_out, bytes.size());
  EXPECT_EQ(m.peek32(*m.symbol("echoed")), bytes.size());
  EXPECT_TRUE(contentions.empty());
  // The lines traced are the board's own, on PB6/PB7.
  EXPECT_EQ(m.signals().value(*m.signals().find("TXD")), Level::Low);  // inverted idle
  EXPECT_EQ(m.signals().value(*m.signals().find("RXD")), Level::High);
}

// The same program against a peer at the wrong rate: nothing it sends is read as sent.
TEST(SerialBoard, APeerAtAnotherRateGetsNoEcho) {
  Machine m(echo_board(16'667));
  m.uart_send(kTicksPerMs, 0x41);
  m.run_until(20 * kTicksPerMs);
  for (const auto& [t, b] : m.uart_out()) EXPECT_NE(b, 0x42) << t;
}

}  // namespace
}  // namespace sim
