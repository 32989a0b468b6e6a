// Test fixture for the driver layer on the host: register blocks at their reset values and
// a controllable millisecond tick. The blocks are plain memory, so whatever hardware would
// do while a driver waits (a flag rising, a clock switching) the test's `world` does, once
// per tick the driver reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "hal.h"

namespace host_chip {
// Milliseconds since the fixture's set-up; every HAL_GetTick advances it by one.
inline uint32_t now = 0;
// Runs after each tick advance.
inline std::function<void()> world;
// Callbacks of the serial port seen so far.
inline int rx_complete = 0;
inline int rx_errors = 0;
// Period-elapsed callbacks of the timer.
inline int tim_updates = 0;
}  // namespace host_chip

class HostChip : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A serial port set up as the firmware sets it (16660 Bd from the 3 MHz bus, 8N1, transmit
// line inverted), with the transmitter and receiver acknowledging at once.
class SerialPort : public HostChip {
 protected:
  void SetUp() override;
  UART_HandleTypeDef uart{};
  uint8_t rx_byte[1] = {0xEE};
};
