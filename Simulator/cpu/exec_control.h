// Control handlers: branches, exception-related, hints, system registers, 32-bit (cpu.cpp only).
#pragma once

struct Cpu::ControlOps : Cpu::ExecBase {
  static R thumb16_BX(Cpu& c, std::uint16_t op) {
    c.branch_write(hi(c, (op >> 3) & 15));
    return 3;
  }
  static R thumb16_BLX_reg(Cpu& c, std::uint16_t op) {
    const unsigned m = (op >> 3) & 15;
    if (m == 15) return c.undefined(op);
    const std::uint32_t target = c.regs_.r[m];
    c.regs_.r[14] = c.regs_.pc | 1;
    c.branch_write(target);
    return 3;
  }

  static R thumb16_CPS(Cpu& c, std::uint16_t op) {
    c.regs_.primask = op & 0x10;
    c.attention();
    return 1;
  }
  static R thumb16_BKPT(Cpu& c, std::uint16_t op) {
    if (c.on_bkpt_ && c.on_bkpt_(static_cast<std::uint8_t>(op))) {
      c.cycle_limit_ = 0;  // served outside the core (semihosting): an effect, so no idle loop
      return 1;
    }
    if (!c.bkpt_halts_) return c.fault("BKPT without a debugger");
    // Halts before it executes: no cycles, not counted (the loop counts it, so undo that).
    c.regs_.pc -= 2;
    --c.instructions_;
    if (c.profile_) c.profile_->undo(c.regs_.pc);
    c.do_stop(Stop::bkpt, "BKPT #" + std::to_string(op & 0xFF));
    return 0;
  }
  static R thumb16_HINT(Cpu& c, std::uint16_t op) {
    switch ((op >> 4) & 15) {
      case 2:  // WFE
        if (c.regs_.event) {
          c.regs_.event = false;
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
        c.regs_.event = true;
        return 1;
      default:
        return 1;  // NOP, YIELD and unallocated hints
    }
  }

  static R thumb16_UDF(Cpu& c, std::uint16_t op) { return c.undefined(op); }
  static R thumb16_SVC(Cpu& c, std::uint16_t) {
    if (c.priority(kExcSvc) >= c.execution_priority())
      return c.fault("SVC at a priority that cannot be taken");
    c.insn_addr_ = c.regs_.pc - 2;  // where a failed entry locks up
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
  static R thumb16_B(Cpu& c, std::uint16_t op) {
    if (op == thumb::kBranchToSelf && c.regs_.ipsr != 0) [[unlikely]]
      return c.spin_stop();
    c.regs_.pc = pcval(c) + static_cast<std::uint32_t>(thumb::b_offset(op));
    return 3;
  }

  // 32-bit instructions (first halfword 11110...): the second halfword picks the INST32 row.
  // On entry regs_.pc points at the second halfword; each handler steps past it.
  static R thumb32(Cpu& c, std::uint16_t op) {
    const std::uint32_t cur = c.regs_.pc - 2;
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
    const std::uint32_t next = c.regs_.pc + 2;
    c.regs_.r[14] = next | 1;
    c.regs_.pc = next + static_cast<std::uint32_t>(thumb::bl_offset(op, op2));
    return 4;
  }
  static R barrier(Cpu& c) {  // DSB, DMB, ISB: nothing is reordered or prefetched here
    c.regs_.pc += 2;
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
    const std::uint32_t v = c.regs_.r[n];
    if (sysm < 8) {
      if (!(sysm & 4)) {
        c.regs_.set_nz(v >> 31, v >> 30);
        c.regs_.c = v >> 29 & 1, c.regs_.v = v >> 28 & 1;
      }
    } else if (sysm == 8) {
      c.set_msp(v);
    } else if (sysm == 9) {
      c.set_psp(v);
    } else if (sysm == 16) {
      c.regs_.primask = v & 1;
      c.attention();
    } else {
      c.set_control(v);
    }
    c.regs_.pc += 2;
    return 4;
  }
  static R mrs(Cpu& c, unsigned d, unsigned sysm, std::uint16_t op, std::uint16_t op2) {
    if (d == 13 || d == 15 || !valid_sysm(sysm)) return undefined32(c, op, op2);
    std::uint32_t v = 0;
    if (sysm < 8) {
      if (!(sysm & 4))
        v |= c.regs_.flag_n() << 31 | c.regs_.flag_z() << 30 | c.regs_.c << 29 | c.regs_.v << 28;
      if (sysm & 1) v |= c.regs_.ipsr;
    } else if (sysm == 8) {
      v = c.msp();
    } else if (sysm == 9) {
      v = c.psp();
    } else if (sysm == 16) {
      v = c.regs_.primask;
    } else {
      v = c.control();
    }
    c.regs_.r[d] = v;
    c.regs_.pc += 2;
    return 4;
  }
};
