// A stand-in machine for the GDB server's tests: memory arrays, registers and a tiny Thumb core.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/gdb/target.h"

namespace sim::gdb::testing {

// Flash (aliased at 0), SRAM and one block of plain device words. The core knows LSLS, MOVS,
// ADDS and LDR/STR with immediates, B, BKPT; anything else locks it up. Each instruction
// takes one cycle; after `run_length` instructions the run ends with status 0.
class FakeTarget final : public Target {
 public:
  static constexpr std::uint32_t kFlash = 0x0800'0000, kFlashSize = 0x1'0000;
  static constexpr std::uint32_t kSram = 0x2000'0000, kSramSize = 0x2000;
  static constexpr std::uint32_t kDevice = 0x4000'0000, kDeviceSize = 0x400;

  explicit FakeTarget(std::uint64_t run_length = ~std::uint64_t{0});

  // Places Thumb halfwords in flash at `address` (vectors not included).
  void load_code(std::uint32_t address, const std::vector<std::uint16_t>& code);
  void write_word(std::uint32_t address, std::uint32_t value);
  std::uint32_t word(std::uint32_t address);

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
  void reload() override {
    ++reloads;
    reset();
  }
  Clock clock() const override;
  std::optional<std::uint32_t> symbol_address(std::string_view name) override;
  void uart_rx(const std::vector<RxByte>& bytes) override;

  std::map<std::string, std::uint32_t, std::less<>> symbols;
  bool has_serial = true;
  std::vector<RxByte> uart_sent;
  int resets = 0, reloads = 0;
  std::uint64_t instructions = 0;
  std::set<std::pair<std::uint32_t, bool>> breakpoints;
  std::set<std::tuple<WatchKind, std::uint32_t, std::uint32_t>> watchpoints;

 private:
  std::uint8_t* byte(std::uint32_t address);
  bool watched(std::uint32_t address, bool write, StopReply& stop) const;
  // One instruction; false with `stop` set when it stopped instead (pc unchanged).
  bool execute(StopReply& stop);

  std::uint64_t run_length_;
  std::array<std::uint32_t, kRegCount> regs_{};
  std::vector<std::uint8_t> flash_, sram_, device_;
};

}  // namespace sim::gdb::testing
