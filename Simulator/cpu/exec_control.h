// Control handlers: branches, exception-related, hints, system registers, 32-bit (cpu.cpp only).
#pragma once

struct Cpu::ControlOps : Cpu::ExecBase {
  static constexpr std::uint16_t kBranchToSelf = 0xE7FE;  // B .

  static R thumb16_BX(Cpu& c, std::uint16_t op) {
    c.branch_write(hi(c, (op >> 3) & 15));
    return 3;
  }
  static R thumb16_BLX_reg(Cpu& c, std::uint16_t op) {
    const unsigned m = (op >> 3) & 15;
    if (m == 15) return c.undefined(op);
    const std::uint32_t target = c.r_[m];
    c.r_[14] = c.pc_ | 1;
    c.branch_write(target);
    return 3;
  }

  static R thumb16_CPS(Cpu& c, std::uint16_t op) {
    c.primask_ = op & 0x10;
    c.attention();
    return 1;
  }
  static R thumb16_BKPT(Cpu& c, std::uint16_t op) {
    if (c.on_bkpt_ && c.on_bkpt_(static_cast<std::uint8_t>(op))) {
      c.climit_ = 0;  // served outside the core (semihosting): an effect, so no idle loop
      return 1;
    }
    if (!c.bkpt_halts_) return c.fault("BKPT without a debugger");
    // Halts before it executes: no cycles, not counted (the loop counts it, so undo that).
    c.pc_ -= 2;
    --c.instructions_;
    c.do_stop(Stop::bkpt, "BKPT #" + std::to_string(op & 0xFF));
    return 0;
  }
  static R thumb16_HINT(Cpu& c, std::uint16_t op) {
    switch ((op >> 4) & 15) {
      case 2:  // WFE
        if (c.event_reg_) {
          c.event_reg_ = false;
        } else {
          c.sleeping_ = true;
          c.sleep_is_wfe_ = true;
          c.attention();
        }
        return 2;
      case 3:  // WFI
        c.sleeping_ = true;
        c.sleep_is_wfe_ = false;
        c.attention();
        return 2;
      case 4:  // SEV
        c.event_reg_ = true;
        return 1;
      default:
        return 1;  // NOP, YIELD and unallocated hints
    }
  }

  static R thumb16_UDF(Cpu& c, std::uint16_t op) { return c.undefined(op); }
  static R thumb16_SVC(Cpu& c, std::uint16_t) {
    if (c.priority(kExcSvc) >= c.execution_priority())
      return c.fault("SVC at a priority that cannot be taken");
    c.cur_ = c.pc_ - 2;  // where a failed entry locks up
    c.take_exception(kExcSvc);
    return 0;  // the entry's cycles run at the next boundary
  }
  // Condition `Cond` (0..13) for the given flags.
  template <unsigned Cond>
  static constexpr bool cond_holds(bool n, bool z, bool c, bool v) {
    static_assert(Cond < 14);
    if constexpr (Cond == 0) return z;
    if constexpr (Cond == 1) return !z;
    if constexpr (Cond == 2) return c;
    if constexpr (Cond == 3) return !c;
    if constexpr (Cond == 4) return n;
    if constexpr (Cond == 5) return !n;
    if constexpr (Cond == 6) return v;
    if constexpr (Cond == 7) return !v;
    if constexpr (Cond == 8) return c && !z;
    if constexpr (Cond == 9) return !c || z;
    if constexpr (Cond == 10) return n == v;
    if constexpr (Cond == 11) return n != v;
    if constexpr (Cond == 12) return !z && n == v;
    if constexpr (Cond == 13) return z || n != v;
  }
  // Branch offsets, from the address + 4 (B, B (cond)) or the second halfword's + 2 (BL).
  static std::int32_t b_offset(std::uint16_t op) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(op & 0x7FF) << 21) >> 20;
  }
  static std::int32_t bcond_offset(std::uint16_t op) {
    return static_cast<std::int8_t>(op & 0xFF) * 2;
  }
  static std::int32_t bl_offset(std::uint16_t op, std::uint16_t op2) {
    const std::uint32_t s = (op >> 10) & 1, j1 = (op2 >> 13) & 1, j2 = (op2 >> 11) & 1;
    const std::uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
    const std::uint32_t imm =
        s << 24 | i1 << 23 | i2 << 22 | (op & 0x3FFu) << 12 | (op2 & 0x7FFu) << 1;
    return static_cast<std::int32_t>(imm << 7) >> 7;
  }
  // B (cond) for one condition: the run loop has a case per condition, so each tests only the
  // flags it needs instead of assembling N:Z:C:V.
  template <unsigned Cond>
  static R b_cond(Cpu& c, std::uint16_t op) {
    if (!cond_holds<Cond>(c.nz_ >> 63, static_cast<std::uint32_t>(c.nz_) == 0, c.c_ != 0,
                          c.v_ != 0))
      return 1;
    c.pc_ = pcval(c) + static_cast<std::uint32_t>(bcond_offset(op));
    return 3;
  }
  static R thumb16_B(Cpu& c, std::uint16_t op) {
    if (op == kBranchToSelf && c.ipsr_ != 0) [[unlikely]]
      return c.spin_stop();
    c.pc_ = pcval(c) + static_cast<std::uint32_t>(b_offset(op));
    return 3;
  }

  // 32-bit instructions (first halfword 11110...): the second halfword picks the INST32 row.
  // On entry pc_ points at the second halfword; each handler steps past it.
  static R thumb32(Cpu& c, std::uint16_t op) {
    const std::uint32_t cur = c.pc_ - 2;
    std::uint16_t op2 = 0;
    if (!c.bus_.fetch16(cur + 2, op2))
      return c.fault("instruction fetch from unmapped address " + hex(cur + 2));
    switch (decode::lookup32(op, op2)) {
#define INST(id, name, pattern, format)
#define INST_SLOT INST
#define INST32(id, name, first, second, format) \
  case decode::kIdx32_##id:                     \
    return id(c, op, op2);
#include "cpu/thumb.inc"
#undef INST32
#undef INST_SLOT
#undef INST
      default:
        return undefined32(c, op, op2);
    }
  }
  static R thumb32_BL(Cpu& c, std::uint16_t op, std::uint16_t op2) {
    const std::uint32_t next = c.pc_ + 2;
    c.r_[14] = next | 1;
    c.pc_ = next + static_cast<std::uint32_t>(bl_offset(op, op2));
    return 4;
  }
  static R barrier(Cpu& c) {  // DSB, DMB, ISB: nothing is reordered or prefetched here
    c.pc_ += 2;
    return 4;
  }
  static R thumb32_DSB(Cpu& c, std::uint16_t, std::uint16_t) {
    return barrier(c);
  }
  static R thumb32_DMB(Cpu& c, std::uint16_t, std::uint16_t) {
    return barrier(c);
  }
  static R thumb32_ISB(Cpu& c, std::uint16_t, std::uint16_t) {
    return barrier(c);
  }
  static R thumb32_MSR(Cpu& c, std::uint16_t op, std::uint16_t op2) {
    return msr(c, op & 15, op2 & 0xFF, op, op2);
  }
  static R thumb32_MRS(Cpu& c, std::uint16_t op, std::uint16_t op2) {
    return mrs(c, (op2 >> 8) & 15, op2 & 0xFF, op, op2);
  }
  static R undefined32(Cpu& c, std::uint16_t op, std::uint16_t op2) {
    char b[48];
    std::snprintf(b, sizeof b, "undefined instruction 0x%04X 0x%04X", op, op2);
    return c.fault(b);
  }
  // MSR / MRS by SYSm as ARMv6-M defines them: 0-3 and 5-7 the xPSR views (bit 0 adds IPSR,
  // bit 1 EPSR, bit 2 leaves out APSR), 8 MSP, 9 PSP, 16 PRIMASK, 20 CONTROL. Only the APSR
  // flags of the xPSR are writable; EPSR reads as zero; SPSEL changes only in thread mode.
  static bool valid_sysm(unsigned sysm) {
    return sysm <= 9 ? sysm != 4 : sysm == 16 || sysm == 20;
  }
  static R msr(Cpu& c, unsigned n, unsigned sysm, std::uint16_t op, std::uint16_t op2) {
    if (n == 13 || n == 15 || !valid_sysm(sysm)) return undefined32(c, op, op2);
    const std::uint32_t v = c.r_[n];
    if (sysm < 8) {
      if (!(sysm & 4)) {
        c.set_nz(v >> 31, v >> 30);
        c.c_ = v >> 29 & 1, c.v_ = v >> 28 & 1;
      }
    } else if (sysm == 8) {
      c.set_msp(v);
    } else if (sysm == 9) {
      c.set_psp(v);
    } else if (sysm == 16) {
      c.primask_ = v & 1;
      c.attention();
    } else {
      c.set_control(v);
    }
    c.pc_ += 2;
    return 4;
  }
  static R mrs(Cpu& c, unsigned d, unsigned sysm, std::uint16_t op, std::uint16_t op2) {
    if (d == 13 || d == 15 || !valid_sysm(sysm)) return undefined32(c, op, op2);
    std::uint32_t v = 0;
    if (sysm < 8) {
      if (!(sysm & 4)) v |= c.flag_n() << 31 | c.flag_z() << 30 | c.c_ << 29 | c.v_ << 28;
      if (sysm & 1) v |= c.ipsr_;
    } else if (sysm == 8) {
      v = c.msp();
    } else if (sysm == 9) {
      v = c.psp();
    } else if (sysm == 16) {
      v = c.primask_;
    } else {
      v = c.control();
    }
    c.r_[d] = v;
    c.pc_ += 2;
    return 4;
  }
};
