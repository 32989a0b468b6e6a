// What the board reports as it runs: one typed event per kind, gathered in the BoardEvent variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "soc/time.h"

namespace sim {

// How the serial peer shapes a frame it sends: as is, with a low stop bit, with a glitch in
// one data bit, or as a break (all low).
enum class RxMark : std::uint8_t { None, Framing, Noise, Break };

// A gate output changed level, at the pin change.
struct GateEvent {
  Time time;
  std::string name;  // its signal, "Gate05"
  int gate;          // 1-based position in the board's gate order
  bool high;
};

// The peer decoded a byte from the board's transmit line, at the centre of the stop bit, where
// the byte is known; `start` is the frame's start bit.
struct UartOutEvent {
  Time time;
  std::uint8_t byte;
  bool framing_error = false;  // the stop bit was not at its idle level
  Time start = 0;
};

// The peer started a frame on the board's receive line, at the frame's start.
struct UartInEvent {
  Time time;
  std::uint8_t byte;  // as on the line (0 for a break)
  RxMark mark = RxMark::None;
  std::optional<Time> requested = {};  // the start asked for, when the line was busy then
};

// The chip's USART finished a frame from the receive line, at its stop-bit sample: the byte
// went into RDR, or was lost to an overrun (RDR still held an unread byte).
struct UsartRxEvent {
  Time time;
  std::uint8_t byte;
  bool overrun = false;
  bool framing_error = false, noise = false, parity_error = false;
};

// A switch on an input line closed to ground or opened, as a pin hold took effect.
struct SwitchEvent {
  Time time;
  std::string name;  // the input's signal, "LED_2__4_"
  std::string pin;   // the chip pin, "PC14"
  bool closed;
};

// An LED's shown state in a scan slot differs from its previous slot: lit when the LED starts
// conducting, dark once the scan has moved past a slot where it did not (up to a scan cycle
// later).
struct LedEvent {
  Time time;
  std::string name;  // its signal, "LED_RTxD"
  int led;           // its scan slot
  bool lit;
};

// An access the chip reports as wrong (unclocked peripheral, unknown register, reserved bits),
// or a HardFault of the core (device "core", op Fault, at the faulting pc). The event log
// folds repeats into one event standing for `count` of them, from time to `last`.
struct AccessEvent {
  enum class Op : std::uint8_t { Read, Write, Fault };
  Time time;
  std::string device;  // "TIM6", "GPIOC", "core"
  Op op;
  std::uint32_t address;
  std::string detail;  // what was wrong
  std::uint64_t count = 1;
  Time last = 0;  // with count > 1: the time of the last one

  // The same report, whenever made.
  bool same_as(const AccessEvent& o) const {
    return op == o.op && address == o.address && device == o.device && detail == o.detail;
  }
};

// The core stopped for good; reported once.
struct CoreStopEvent {
  Time time;
  std::string reason;  // "lockup", "hardfault-loop", "handler-loop", "bkpt"
  std::uint32_t pc;
  std::string instruction;  // the instruction at pc, disassembled ("" when unreadable)
  std::string detail;
};

// A pin the chip drives against something on the board holding it at the other level: a
// closed switch to ground, or the serial peer's driver. Reported when it starts (no duration)
// and when it ends (with its duration); `level_high` is the level the line takes meanwhile.
struct ContentionEvent {
  Time time;
  std::string pin;                    // "PC13"
  std::string signal;                 // the board's name of the line ("LED_1__3_"), "" for none
  bool driven_high;                   // what the chip drives
  std::string holder;                 // "switch A", "serial peer"
  bool level_high;                    // the resolved level
  std::optional<Time> duration = {};  // set on the event that ends it
};

// The chip reset itself: the independent watchdog ran out. Every pin returns to its reset
// state, which the board follows; the reset flags in RCC CSR survive.
struct ChipResetEvent {
  Time time;
  std::string cause;  // "watchdog"
};

using BoardEvent =
    std::variant<GateEvent, UartOutEvent, UartInEvent, LedEvent, AccessEvent, CoreStopEvent,
                 ContentionEvent, ChipResetEvent, UsartRxEvent, SwitchEvent>;

inline Time time_of(const BoardEvent& e) {
  return std::visit([](const auto& v) { return v.time; }, e);
}

// Builds a visitor from lambdas: std::visit(Overloaded{[](const GateEvent&) {...}, ...}, e).
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace sim
