// The GDB target over the whole board: the chip's registers and memory, runs that stop at
// breakpoints, watchpoints, BKPT and the run's end, with the board and the traces following.
#pragma once

#include <cstdint>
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

class BoardTarget final : public Target {
 public:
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

 private:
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
};

// Serves debuggers at the session's debugger address, the core halted at its first instruction,
// until one detaches or kills or the run ends; `log` takes the server's progress lines,
// `stop_check` as Server::set_stop_check. Throws std::runtime_error when it cannot listen.
End serve(Session& session, std::ostream& log, std::function<bool()> stop_check);

}  // namespace sim::gdb
