// What the GDB server needs from a simulated machine: registers, memory, runs, stops, breakpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "soc/time.h"

namespace sim::gdb {

// Register numbers in the order of the target description, the g packet and p/P.
enum class Reg : unsigned {
  R0 = 0,  // r1..r12 follow
  Sp = 13,
  Lr = 14,
  Pc = 15,
  Xpsr = 16,
  Msp = 17,
  Psp = 18,
  Primask = 19,
  Control = 20,
};
inline constexpr unsigned kRegCount = 21;

enum class WatchKind { Write, Read, Access };

// Why a run or step ended, as the server reports it to gdb (its stop reply).
struct StopReply {
  enum class Kind : std::uint8_t {
    Running,      // the slice ran out; the run goes on
    Stepped,      // the single step completed
    Breakpoint,   // pc reached a breakpoint; the instruction there has not run
    Watchpoint,   // a watched access: `watch` and `address` (the watched range's start);
                  // reported after the accessing instruction ran, as the chip's DWT does and
                  // as gdb expects of an ARM target (it then compares old and new values).
    Bkpt,         // a BKPT instruction; pc at it
    Interrupted,  // the debugger sent Ctrl-C (the server's own; a target never returns it)
    Lockup,       // the core stopped for good; `note` says why
    Exited,  // the run reached its end; `status` is the exit status, `note` a line for the user
    HistoryBegin,  // going back reached the start of the recorded history; the core is there
    NoHistory,     // the target records no history to go back over; `note` says why
  };
  StopReply() = default;
  explicit StopReply(Kind k) : kind(k) {}
  StopReply(Kind k, WatchKind w, std::uint32_t a) : kind(k), watch(w), address(a) {}

  Kind kind = Kind::Running;
  WatchKind watch = WatchKind::Write;
  std::uint32_t address = 0;
  int status = 0;
  std::string note;
};

// The simulated time and counts `monitor time` shows.
struct Clock {
  sim::Time time = 0;
  std::uint64_t cycles = 0;
  std::uint64_t instructions = 0;
};

// A machine under the debugger. It runs only inside resume() and step(), on the server's thread;
// between calls it is halted. Breakpoints and watchpoints are sets: inserting one twice or
// removing one that is absent is harmless.
class Target {
 public:
  virtual ~Target() = default;

  virtual std::uint32_t read_register(Reg r) = 0;
  virtual void write_register(Reg r, std::uint32_t value) = 0;

  // Reads without side effects (device registers are peeked); false if any byte is unmapped.
  virtual bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  // Writes as the core would, except that flash takes the bytes (gdb's load); false if any
  // byte is unmapped or read-only.
  virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) = 0;

  // Runs on for about `cycles` cycles, ending early at a breakpoint, watchpoint, BKPT, lockup
  // or the end of the run. A breakpoint at the pc the call starts from is not hit; a watched
  // access by the first instruction is (gdb removes watchpoints to step over one).
  virtual StopReply resume(std::uint64_t cycles) = 0;
  // Executes one instruction; a breakpoint at the starting pc is not hit. Returns Stepped
  // unless something else stopped it.
  virtual StopReply step() = 0;

  // `hardware` tells Z1 from Z0; both stop before the instruction at `address` runs. False
  // when the target cannot take another one.
  virtual bool insert_breakpoint(std::uint32_t address, bool hardware) = 0;
  virtual bool remove_breakpoint(std::uint32_t address, bool hardware) = 0;
  // A watched access overlaps [address, address + length).
  virtual bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) = 0;
  virtual bool remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) = 0;

  // Core and devices back to their reset state, halted at the reset vector; flash and the
  // images in it stay as they are (what gdb's load programmed among them).
  virtual void reset() = 0;
  // The images loaded again from their files, then reset().
  virtual void reload() = 0;

  // A debugger begins or ends its session (detach, or gone away): the target halts at BKPT
  // only while one is attached, and drops its breakpoints and watchpoints when it goes.
  virtual void attached() {}
  virtual void detached() {}

  // Monitor hooks.
  virtual Clock clock() const = 0;
  // A firmware symbol's address (a function's without its Thumb bit); nullopt when there is
  // none by that name.
  virtual std::optional<std::uint32_t> symbol_address(std::string_view name) = 0;
  // A device register by BLOCK.REG ("TIM6.SR"): its address, or none with `problem` saying
  // why (no such block or register). A target without register tables knows none.
  virtual std::optional<std::uint32_t> register_address(std::string_view name,
                                                        std::string& problem) {
    problem = "no register \"" + std::string(name) + "\" on this target";
    return std::nullopt;
  }
  // The serial peer sends `bytes` from now on, one frame after another. Throws
  // std::runtime_error with a message when the machine has no serial peer.
  virtual void uart_rx(const std::vector<RxByte>& bytes) = 0;

  // Going back over the recorded history, to where going forward would have stopped: one
  // instruction (or exception entry) back, or back to the latest breakpoint, watched access
  // or BKPT before now. HistoryBegin at the start of the history; NoHistory without one.
  virtual bool records_history() const { return false; }
  virtual StopReply reverse_step() { return no_history(); }
  virtual StopReply reverse_resume() { return no_history(); }
  // `monitor history`: the span that can be gone back over and what it takes.
  virtual std::string history_summary() { return no_history().note + "\n"; }

 private:
  static StopReply no_history() {
    StopReply s(StopReply::Kind::NoHistory);
    s.note = "this target records no history to go back over";
    return s;
  }
};

}  // namespace sim::gdb
