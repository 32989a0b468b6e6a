// What the board reports as it runs: gate changes, serial bytes, LED slots, access problems, the
// core's stop.
#pragma once

#include <cstdint>
#include <string>

#include "soc/time.h"

namespace sim {

struct BoardEvent {
  enum class Kind { Gate, UartOut, UartIn, Led, Access, Stop } kind;
  Time time;
  std::string name;  // Gate: "Gate05"; Led: "LED_RTxD"; Access: peripheral name; Stop: reason
                     // ("bkpt","lockup","hardfault-loop",...)
  int value = 0;  // Gate: 0/1; Led: shown lit 1 / dark 0 in its scan slot; UartOut/UartIn: the byte
  std::uint32_t address = 0;  // Access: register address; Stop: pc
  std::string detail;         // UartIn: "" / "framing" / "noise" / "break"; Access: what was wrong;
                              // UartOut: "" or "framing"
};
// When they come: Gate at the pin change; UartIn at the frame's start; UartOut at the centre of
// the stop bit (the byte's frame start is in Machine::uart_out()); Led once the LED's shown state
// in a scan slot differs from its previous slot: a lit slot when the LED starts conducting, a
// dark one when the scan has moved past it (up to 8 ms later). Access: value 1 for a write,
// 0 for a read; a HardFault of the core is reported as Access "core" at the faulting pc.

}  // namespace sim
