// The core's architectural registers and flags: a plain value the Cpu holds and the run loop uses.
#pragma once

#include <cstdint>
#include <utility>

namespace sim {

struct Registers {
  // A plain array, not std::array: the compiler then knows that a store to r[i] leaves the
  // other members alone (the run loop relies on that to keep pc and cycles in registers).
  std::uint32_t r[16]{};  // r[15] unused: pc holds the current instruction
  std::uint32_t pc = 0;   // next instruction (at a boundary: the one to execute)
  // N and Z in one word, as flag-setting instructions leave them: N = bit 63, Z = low word
  // zero (any combination is representable, for MSR and exception return).
  std::uint64_t nz = 1;
  std::uint8_t c = 0, v = 0;  // as 0/1; bytes, so that the host's setcc stores them directly
  std::uint32_t ipsr = 0;
  std::uint32_t sp_other = 0;  // the inactive stack pointer: PSP when spsel is clear, else MSP
  bool spsel = false;          // CONTROL.SPSEL: r[13] is PSP (always clear in handler mode)
  bool primask = false;
  bool event = false;        // the event register (WFE, SEV)
  bool thumb_fault = false;  // BX to an even address: INVSTATE fault on the next fetch

  std::uint32_t flag_n() const { return static_cast<std::uint32_t>(nz >> 63); }
  std::uint32_t flag_z() const { return static_cast<std::uint32_t>(nz) == 0 ? 1 : 0; }
  void set_nz(std::uint32_t n, std::uint32_t z) {
    nz = std::uint64_t{n & 1} << 63 | (z & 1 ? 0 : 1);
  }
  // N, Z, C, V as bits 31..28 (APSR).
  std::uint32_t apsr() const { return flag_n() << 31 | flag_z() << 30 | c << 29 | v << 28; }
  void set_apsr(std::uint32_t psr) {
    set_nz(psr >> 31, psr >> 30);
    c = psr >> 29 & 1;
    v = psr >> 28 & 1;
  }
  std::uint32_t xpsr() const { return apsr() | (thumb_fault ? 0 : 1u << 24) | ipsr; }
  std::uint32_t msp() const { return spsel ? sp_other : r[13]; }
  std::uint32_t psp() const { return spsel ? r[13] : sp_other; }
  // Switches the active stack pointer (r[13]) between MSP and PSP.
  void select_psp(bool psp) {
    if (psp != spsel) std::swap(r[13], sp_other), spsel = psp;
  }

  bool operator==(const Registers&) const = default;
};

}  // namespace sim
