// The GDB target over the whole board: the chip's registers and memory, runs that stop at
// breakpoints, watchpoints, BKPT and the run's end, with the board and the traces following.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/gdb/server.h"
#include "app/gdb/target.h"
#include "board/machine.h"
#include "chip/semihost.h"
#include "session/session.h"

namespace sim::gdb {

// A load or store an instruction is about to make: [address, address + length).
struct Access {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  bool write = false;
};
// The data accesses of the Thumb instruction `op` at the core's pc with its registers now;
// nullopt for an instruction that touches no data memory. PUSH/POP/LDM/STM give the whole
// block.
std::optional<Access> data_access(const sim::Cpu& cpu, std::uint16_t op);

// The board under the debugger, with its history: checkpoints of the machine's state as the run
// goes and the inputs that came from outside (gdb's writes and resets, serial bytes), each at
// the point of the run it came at. Going back is re-running from the nearest checkpoint before;
// the simulator being deterministic, the re-run goes through the very same states.
class BoardTarget final : public Target {
 public:
  // A checkpoint is taken once this many instructions have been executed since the last (idle
  // loops fast-forwarded do not count), or, while a watchpoint makes the core go one
  // instruction at a time, this many cycles.
  static constexpr std::uint64_t kCheckpointInstructions = 200'000;
  static constexpr std::uint64_t kCheckpointSteppedCycles = 480'000;
  // Checkpoints take at most this much memory: past it, every other of the older half goes.
  static constexpr std::size_t kHistoryBytes = 64u << 20;
  // Breakpoints a debugger may set at once; one more is refused (an error reply to Z).
  static constexpr std::size_t kMaxBreakpoints = 4096;

  // The session's board, to the session's end; its semihosting (if any) gives the exit status
  // of a program that ended itself. The core halts at BKPT while the target lives.
  explicit BoardTarget(Session& session);
  // The chip alone (--bare): `images` as loaded (reloaded by reset), the run ending after
  // `max_cycles` cycles in all. No serial peer; `semihost`, when given, as the session's.
  BoardTarget(sim::Chip& chip, std::vector<std::string> images, std::vector<sim::ElfImage> elves,
              std::uint64_t max_cycles, const sim::Semihost* semihost = nullptr);
  ~BoardTarget() override;

  std::uint32_t read_register(Reg r) override;
  void write_register(Reg r, std::uint32_t value) override;
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override;
  StopReply resume(std::uint64_t cycles) override;
  StopReply step() override;
  bool insert_breakpoint(std::uint32_t address, bool hardware) override;
  bool remove_breakpoint(std::uint32_t address, bool hardware) override;
  bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override;
  bool remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override;
  void reset() override;
  void reload() override;
  void attached() override;
  void detached() override;
  Clock clock() const override;
  std::optional<std::uint32_t> symbol_address(std::string_view name) override;
  std::optional<std::uint32_t> register_address(std::string_view name,
                                                std::string& problem) override;
  void uart_rx(const std::vector<RxByte>& bytes) override;
  bool records_history() const override { return true; }
  StopReply reverse_step() override;
  StopReply reverse_resume() override;
  std::string history_summary() override;

  // Where bytes typed at the serial terminal come from; read between slices of a run in the
  // present (bytes typed while the core stands in the past wait until it is back).
  void set_serial_input(std::function<std::vector<std::uint8_t>()> read) {
    serial_input_ = std::move(read);
  }
  // Runs on, traces muted, to the furthest point reached (after going back). The destructor
  // does it too, so that a run going on after the debugger goes on from there.
  void return_to_present();
  // Another cap on the checkpoints' memory than kHistoryBytes (at least one checkpoint stays
  // beside the first).
  void set_history_limit(std::size_t bytes) { history_bytes_ = bytes; }

 private:
  // A point of the run: an instruction boundary (or a core asleep), known by its cycle.
  struct Pos {
    std::uint64_t cycles = 0, instructions = 0;
    sim::Time time = 0;
  };
  struct Checkpoint {
    Pos pos;
    std::vector<std::uint8_t> state;
  };
  // Something from outside the machine, applied at `pos`.
  struct Input {
    enum class Kind { Memory, Register, Serial, Reset, Reload } kind;
    Pos pos;
    std::uint32_t address = 0;  // Memory: where; Register: which
    std::vector<std::uint8_t> bytes;
    std::vector<RxByte> serial;
  };

  Pos here() const;
  std::vector<std::uint8_t> save() const;
  void load(const Checkpoint& c);
  void checkpoint();
  void maybe_checkpoint();
  bool apply(const Input& in);
  void apply_inputs_here();
  bool record(Input in);  // applies it here and keeps it; drops the future when in the past
  std::uint64_t next_input_after(std::uint64_t cycles) const;
  void reach(std::uint64_t cycles);  // to the first point at or after `cycles`, nothing watched
  void replay_to(const Pos& p);      // from here to `p` exactly, inputs applied on the way
  // Forward from here, stopping at a breakpoint, watched access or BKPT or at the first point
  // at or after `cycles`; `pass_first` passes a breakpoint at the starting pc. Running when the
  // limit was reached.
  StopReply scan_to(std::uint64_t cycles, bool pass_first);
  StopReply forward_in_past(bool single, std::uint64_t cycles);
  void after_forward();
  void update_mute();
  std::size_t checkpoint_before(std::uint64_t cycles) const;
  StopReply at_begin();

  struct Watch {
    WatchKind kind;
    std::uint32_t address, length;
    bool operator==(const Watch&) const = default;
  };
  // Runs one instruction (or takes the exception due at this boundary), at most `budget`
  // cycles of sleep on the way; Stepped, or why it stopped.
  StopReply step_one(std::uint64_t budget);
  std::optional<StopReply> halted();     // the core stopped or the run's end reached
  void run_slice(std::uint64_t cycles);  // at full speed, to the run's end at most
  void resume_core();
  StopReply resume_present(std::uint64_t cycles);
  void reset_now();
  void reload_now();

  sim::Machine* m_ = nullptr;  // null for the chip alone
  sim::Chip& chip_;
  sim::Time end_ = sim::kNever;
  std::uint64_t cycle_end_ = ~std::uint64_t{0};
  const sim::Semihost* semihost_ = nullptr;
  std::vector<std::string> images_;   // the chip alone: what reset reloads
  std::vector<sim::ElfImage> elves_;  // and where symbols come from
  bool bkpt_halted_before_ = false;
  std::vector<Watch> watches_;
  bool slice_ended_ = false;  // the last resume() ran its cycles out (no stop reported)

  Session* session_ = nullptr;  // null for the chip alone
  std::vector<Checkpoint> checkpoints_;
  std::size_t checkpoint_bytes_ = 0;
  std::size_t history_bytes_ = kHistoryBytes;
  std::vector<Input> inputs_;       // in order of their points
  Pos newest_;                      // the furthest point of the current future
  std::uint64_t traced_ = 0;        // the traces hold the run up to this cycle
  std::uint64_t work_mark_ = 0;     // executed instructions at the last checkpoint
  std::uint64_t stepped_mark_ = 0;  // cycles at the last checkpoint, while stepping
  std::uint64_t thinned_ = 0;       // checkpoints dropped to stay within kHistoryBytes
  bool replaying_ = false;          // inputs applied from the history are not recorded again
  std::function<std::vector<std::uint8_t>()> serial_input_;
};

// Serves debuggers at the session's debugger address, the core halted at its first instruction,
// until one detaches or kills or the run ends; `log` takes the server's progress lines,
// `stop_check` as Server::set_stop_check. Throws std::runtime_error when it cannot listen.
// `serial_input` (when given) reads what was typed at the serial terminal.
End serve(Session& session, std::ostream& log, std::function<bool()> stop_check,
          std::function<std::vector<std::uint8_t>()> serial_input = {});

}  // namespace sim::gdb
