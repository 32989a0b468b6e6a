// The 32-channel output board as a BoardSpec.
#pragma once

#include "board/board_spec.h"

namespace sim {

// 32 gates on ports A, B and F; four status LEDs multiplexed on PC13-PC15 with the inputs
// LED_1__3_ (PC13) and LED_2__4_ (PC14) sensing switches to ground; USART1 on PA9/PA10 at
// 16 667 Bd. Parsed from boards/output-board.json, which the build holds as text.
const BoardSpec& output_board();

}  // namespace sim
