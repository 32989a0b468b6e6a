// Semihosting: BKPT 0xAB calls from the program (console output, exit, clocks) served by the host.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chip/chip.h"

namespace sim {

// The calls served, by their number in r0.
enum SemihostOp : std::uint32_t {
  kSysWriteC = 0x03,
  kSysWrite0 = 0x04,
  kSysWrite = 0x05,
  kSysClock = 0x10,
  kSysExit = 0x18,
  kSysExitExtended = 0x20,
  kSysElapsed = 0x30,
  kSysTickFreq = 0x31,
};
// SYS_EXIT's reason for a normal end (status 0); any other reason ends with status 1.
inline constexpr std::uint32_t kAdpStoppedApplicationExit = 0x20026;
// SYS_ELAPSED counts in microseconds of simulated time.
inline constexpr std::uint32_t kSemihostTickHz = 1'000'000;

class Semihost {
 public:
  using Output = std::function<void(std::string_view)>;
  // Serves the chip's BKPT 0xAB from now on; other BKPTs keep their behaviour. Text the
  // program writes goes to `out`. Clocks count from now.
  Semihost(Chip& chip, Output out);
  Semihost(const Semihost&) = delete;
  Semihost& operator=(const Semihost&) = delete;

  // The status the program ended with through SYS_EXIT(_EXTENDED); nullopt while it has not.
  std::optional<int> exit_status() const { return exit_; }
  // Calls with an operation number it does not serve (answered with -1 in r0): how many, and
  // the first's number and the address of its BKPT.
  std::uint64_t unsupported_calls() const { return unsupported_; }
  std::uint32_t first_unsupported_op() const { return first_op_; }
  std::uint32_t first_unsupported_pc() const { return first_pc_; }

 private:
  bool call(std::uint8_t imm);
  std::string string_at(std::uint32_t addr);
  std::optional<std::uint32_t> word(std::uint32_t addr);
  void exit(int status, const std::string& how);

  Chip& chip_;
  Output out_;
  Time start_;
  std::optional<int> exit_;
  std::uint64_t unsupported_ = 0;
  std::uint32_t first_op_ = 0, first_pc_ = 0;
};

}  // namespace sim
