// The whole board: the chip (core, bus, peripherals), the board a BoardSpec describes around it,
// and the serial peer, run as one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board_spec.h"
#include "board/events.h"
#include "board/output_board.h"
#include "board/serial_peer.h"
#include "board/signals.h"
#include "soc/elf.h"
#include "soc/time.h"

namespace sim {

class Chip;

// Bad input to the simulator (a missing or malformed image, an inconsistent board, an unknown
// pin label).
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MachineConfig {
  std::vector<std::string> images;    // ELF paths: starter + firmware (or one combined ELF)
  std::optional<std::uint64_t> seed;  // SRAM filled with pseudo-random bytes at reset
  bool pll_never_locks = false;       // --fault pll-no-lock
  bool pll_running = false;      // --fault pll-running: boot with the PLL already running as SYSCLK
  unsigned pll_running_mul = 8;  // its multiplier on HSI/2: x8 = 32 MHz, which the firmware's own
                                 // oscillator step does not accept; x12 is the firmware's 48 MHz
  BoardSpec board = output_board();  // what sits around the chip
  bool strict = false;    // --strict: an access to a block that is not modelled is a bus fault
  bool idle_skip = true;  // fast-forward idle loops (--no-skip turns it off)
  bool jit = true;        // translated code where built and not off by default (--no-jit)
};

struct Stats {
  Time sim_time = 0;
  // bytes_out/bytes_in: decoded from / sent to the board since reset, across a loaded state.
  std::uint64_t cycles = 0, instructions = 0, gate_steps = 0, bytes_out = 0, bytes_in = 0;
  std::uint64_t skipped_cycles = 0;   // of `cycles`, fast-forwarded through idle loops
  std::uint64_t core_hz = 0;          // the core's clock (HCLK) at the end of the run
  std::string stop;                   // "time", "lockup", "hardfault-loop", "handler-loop", ...
  std::uint64_t contentions = 0;      // pin contentions started
  std::uint64_t watchdog_resets = 0;  // chip resets by the independent watchdog
  // The blocks that are not modelled and were accessed, with their access counts.
  std::vector<std::pair<std::string, std::uint64_t>> not_modelled;
  // Why the core stopped, in a line: the reason, the exception, the pc and instruction and,
  // after a fault, the faulting access. Empty while it has not.
  std::string why;
  std::string hint;  // what the user may have done wrong (a firmware run without its starter)
};

class Machine {
 public:
  // Loads, resets; throws sim::Error (message naming file and reason) on bad input.
  explicit Machine(const MachineConfig&);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  void run_until(Time t);  // returns early if the core stops for good (lockup) or on pause()
  void run_for(Time d);
  // Ends the run in progress soon after the current event (within one scheduler step), so a
  // sink that sees what it waits for can return control; a no-op outside a run.
  void pause();
  Time now() const;
  bool stopped() const;
  Signals& signals();
  void on_event(std::function<void(const BoardEvent&)> sink);  // several sinks allowed
  const BoardSpec& board() const;

  // Peer -> the board's serial receive pin, 8N1; frames queue behind each other if they overlap.
  void uart_send(Time at, std::uint8_t byte, RxMark mark = RxMark::None);
  // A switch of the board (by label, or by its pin: LED_1__3_ or PC13 on the output board)
  // closes to ground at `from` if `low`, opens otherwise, and opens at `to`; Error for a label
  // or pin without a switch.
  void hold_pin(const std::string& label, bool low, Time from, std::optional<Time> to);

  // Memory or register word (a register read has its read side effects, as from the core).
  std::optional<std::uint32_t> peek32(std::uint32_t address);
  // A byte of flash or SRAM; none elsewhere (registers, unmapped addresses).
  std::optional<std::uint8_t> peek8(std::uint32_t address);
  std::optional<std::uint32_t> symbol(std::string_view name) const;    // from the firmware ELF
  std::optional<SymbolInfo> symbol_info(std::string_view name) const;  // value, size, kind
  const std::vector<ElfImage>& images() const;                         // as loaded, in order
  Stats stats() const;
  const std::vector<std::pair<Time, std::uint8_t>>& uart_out() const;  // bytes the peer decoded
  const std::vector<std::pair<Time, std::uint8_t>>& uart_in() const;   // bytes the peer sent
  // Drops the bytes of uart_out() and uart_in() whose frames started before `t`, so that a
  // long run keeps only what its user still reads (Stats counts them all the same).
  void forget_uart_before(Time t);
  bool led_shown(int slot) const;  // as a person sees it now: lit in its last scan slot
  std::uint64_t gates() const;     // bit n-1 = gate n level high (up to 64 gates)

  // The whole machine as a versioned state: a header with a hash of the images and the board
  // it was taken with, the chip, the board (levels, LED persistence, switches), the serial
  // peer (queued bytes, the frame on the line) and the counts since reset.
  std::vector<std::uint8_t> save_state() const;
  // Continues from a state saved by a machine with the same images and board; throws
  // StateError naming the reason (not a state, another format version, another image or board,
  // a truncated or damaged section) and then leaves this machine as it was: every section is
  // checked before anything changes. Afterwards signals() hold the loaded levels (a trace
  // writer created then starts from them); uart_out()/uart_in() hold only what this machine
  // saw, while Stats::bytes_out/bytes_in count from reset, across the saved run.
  void load_state(std::span<const std::uint8_t> state);

  // The chip inside (a debugger's registers and memory, semihosting).
  Chip& chip();
  // The chip from reset, flash and SRAM as they are (a debugger's reset, after its load);
  // time, the board and the traces go on.
  void reset();
  // The images loaded again from their files, then reset(); throws sim::Error as the
  // constructor does.
  void reload();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What is most likely missing when one image alone ran into an erased vector (the core at
// 0xFFFFFFFE): a firmware without the starter that boots it, or a starter without the firmware
// it hands over to at 0x08004000. Empty when neither fits. `on_board`: the hint's command line
// adds the missing image, else it runs the board instead of --bare.
std::string one_image_hint(Bus& bus, const ElfImage& image, std::uint32_t stop_pc, bool on_board);

}  // namespace sim
