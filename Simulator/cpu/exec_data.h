// Data-processing handlers: shifts, add/subtract, logic, compare, moves, extends (cpu.cpp only).
#pragma once

struct Cpu::DataOps : Cpu::ExecBase {
  static std::uint32_t add_c(Cpu& c, std::uint32_t x, std::uint32_t y, std::uint32_t carry) {
    const std::uint64_t u = std::uint64_t{x} + y + carry;
    const auto r = static_cast<std::uint32_t>(u);
    nz(c, r);
    c.regs_.c = static_cast<bool>(u >> 32);
    c.regs_.v = ((~(x ^ y) & (x ^ r)) >> 31) != 0;
    return r;
  }
  // x + y and x - y with flags: the same as add_c(x, y, 0) and add_c(x, ~y, 1), in the form
  // that maps onto the host's own overflow flag and compare.
  static std::uint32_t add_f(Cpu& c, std::uint32_t x, std::uint32_t y) {
    std::int32_t r;
    c.regs_.v =
        __builtin_add_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &r);
    c.regs_.c = static_cast<std::uint32_t>(r) < x;
    nz(c, static_cast<std::uint32_t>(r));
    return static_cast<std::uint32_t>(r);
  }
  static std::uint32_t sub_f(Cpu& c, std::uint32_t x, std::uint32_t y) {
    std::int32_t r;
    c.regs_.v =
        __builtin_sub_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &r);
    c.regs_.c = x >= y;  // carry = no borrow
    nz(c, static_cast<std::uint32_t>(r));
    return static_cast<std::uint32_t>(r);
  }

  // Shift by a register amount (bottom byte), with the carry rules for 0 and >= 32.
  static std::uint32_t lsl(Cpu& c, std::uint32_t x, std::uint32_t n) {
    if (n == 0) return x;
    if (n < 32) {
      c.regs_.c = (x >> (32 - n)) & 1;
      return x << n;
    }
    c.regs_.c = n == 32 ? (x & 1) : 0;
    return 0;
  }
  static std::uint32_t lsr(Cpu& c, std::uint32_t x, std::uint32_t n) {
    if (n == 0) return x;
    if (n < 32) {
      c.regs_.c = (x >> (n - 1)) & 1;
      return x >> n;
    }
    c.regs_.c = n == 32 ? (x >> 31) : 0;
    return 0;
  }
  static std::uint32_t asr(Cpu& c, std::uint32_t x, std::uint32_t n) {
    if (n == 0) return x;
    if (n < 32) {
      c.regs_.c = (x >> (n - 1)) & 1;
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> n);
    }
    c.regs_.c = x >> 31;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31);
  }
  static std::uint32_t ror(Cpu& c, std::uint32_t x, std::uint32_t n) {
    if (n == 0) return x;
    const std::uint32_t r = std::rotr(x, static_cast<int>(n & 31));
    c.regs_.c = r >> 31;
    return r;
  }

  // Shift, add, subtract, move, compare
  // LSL/LSR/ASR by an immediate for the slot S (0..95: kind in bits 6:5, amount in 4:0); the
  // amount is in the slot bits, so each amount has its own case with the shift fixed.
  template <unsigned S>
  static R shift_imm(Cpu& c, std::uint16_t op) {
    static_assert(S < 96);
    constexpr unsigned kind = S >> 5, n = S & 31;
    const std::uint32_t x = c.regs_.r[lo(op, 3)];
    std::uint32_t r;
    if constexpr (kind == 0) {  // LSL #0 is a move: carry unchanged
      if constexpr (n == 0) {
        r = x;
      } else {
        c.regs_.c = (x >> (32 - n)) & 1;
        r = x << n;
      }
    } else if constexpr (n == 0) {  // LSR/ASR #0 encode a shift by 32
      c.regs_.c = x >> 31;
      r = kind == 1 ? 0 : static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31);
    } else {
      c.regs_.c = (x >> (n - 1)) & 1;
      r = kind == 1 ? x >> n : static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> n);
    }
    c.regs_.r[lo(op, 0)] = r;
    nz(c, r);
    return 1;
  }
  static R thumb16_ADD_reg_t1(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = add_f(c, c.regs_.r[lo(op, 3)], c.regs_.r[lo(op, 6)]);
    return 1;
  }
  static R thumb16_SUB_reg(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = sub_f(c, c.regs_.r[lo(op, 3)], c.regs_.r[lo(op, 6)]);
    return 1;
  }
  static R thumb16_ADD_imm_t1(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = add_f(c, c.regs_.r[lo(op, 3)], lo(op, 6));
    return 1;
  }
  static R thumb16_SUB_imm_t1(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = sub_f(c, c.regs_.r[lo(op, 3)], lo(op, 6));
    return 1;
  }
  static R thumb16_MOV_imm(Cpu& c, std::uint16_t op) {
    const std::uint32_t r = op & 0xFF;
    c.regs_.r[lo(op, 8)] = r;
    nz(c, r);
    return 1;
  }
  static R thumb16_CMP_imm(Cpu& c, std::uint16_t op) {
    sub_f(c, c.regs_.r[lo(op, 8)], op & 0xFFu);
    return 1;
  }
  static R thumb16_ADD_imm_t2(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 8)] = add_f(c, c.regs_.r[lo(op, 8)], op & 0xFFu);
    return 1;
  }
  static R thumb16_SUB_imm_t2(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 8)] = sub_f(c, c.regs_.r[lo(op, 8)], op & 0xFFu);
    return 1;
  }

  // Data processing (register)
  template <typename F>
  static R logic(Cpu& c, std::uint16_t op, F f) {
    std::uint32_t& d = c.regs_.r[lo(op, 0)];
    d = f(d, c.regs_.r[lo(op, 3)]);
    nz(c, d);
    return 1;
  }
  static R thumb16_AND_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a & b; });
  }
  static R thumb16_EOR_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a ^ b; });
  }
  static R thumb16_ORR_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a | b; });
  }
  static R thumb16_BIC_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a & ~b; });
  }
  static R thumb16_MVN_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t, std::uint32_t b) { return ~b; });
  }
  static R thumb16_MUL_reg(Cpu& c, std::uint16_t op) {
    return logic(c, op, [](std::uint32_t a, std::uint32_t b) { return a * b; });
  }
  // Shift by register: only the bottom byte of Rm counts; C follows the shifter.
  template <std::uint32_t (*Shift)(Cpu&, std::uint32_t, std::uint32_t)>
  static R shift_reg(Cpu& c, std::uint16_t op) {
    std::uint32_t& d = c.regs_.r[lo(op, 0)];
    d = Shift(c, d, c.regs_.r[lo(op, 3)] & 0xFF);
    nz(c, d);
    return 1;
  }
  static R thumb16_LSL_reg(Cpu& c, std::uint16_t op) { return shift_reg<lsl>(c, op); }
  static R thumb16_LSR_reg(Cpu& c, std::uint16_t op) { return shift_reg<lsr>(c, op); }
  static R thumb16_ASR_reg(Cpu& c, std::uint16_t op) { return shift_reg<asr>(c, op); }
  static R thumb16_ROR_reg(Cpu& c, std::uint16_t op) { return shift_reg<ror>(c, op); }
  static R thumb16_ADC_reg(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = add_c(c, c.regs_.r[lo(op, 0)], c.regs_.r[lo(op, 3)], c.regs_.c);
    return 1;
  }
  static R thumb16_SBC_reg(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = add_c(c, c.regs_.r[lo(op, 0)], ~c.regs_.r[lo(op, 3)], c.regs_.c);
    return 1;
  }
  static R thumb16_TST_reg(Cpu& c, std::uint16_t op) {
    nz(c, c.regs_.r[lo(op, 0)] & c.regs_.r[lo(op, 3)]);
    return 1;
  }
  static R thumb16_RSB_imm(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = sub_f(c, 0, c.regs_.r[lo(op, 3)]);
    return 1;
  }
  static R thumb16_CMP_reg_t1(Cpu& c, std::uint16_t op) {
    sub_f(c, c.regs_.r[lo(op, 0)], c.regs_.r[lo(op, 3)]);
    return 1;
  }
  static R thumb16_CMN_reg(Cpu& c, std::uint16_t op) {
    add_f(c, c.regs_.r[lo(op, 0)], c.regs_.r[lo(op, 3)]);
    return 1;
  }

  // Special data processing and branch-exchange
  static R write_hi(Cpu& c, unsigned d, std::uint32_t v) {
    if (d == 15) {
      c.regs_.pc = v & ~1u;
      return 3;
    }
    c.regs_.r[d] = d == 13 ? (v & ~3u) : v;
    return 1;
  }
  static R thumb16_ADD_reg_t2(Cpu& c, std::uint16_t op) {
    const unsigned d = (op & 7) | ((op >> 4) & 8), m = (op >> 3) & 15;
    if (d == 15 && m == 15) return c.undefined(op);
    return write_hi(c, d, hi(c, d) + hi(c, m));
  }
  static R thumb16_CMP_reg_t2(Cpu& c, std::uint16_t op) {
    const unsigned n = (op & 7) | ((op >> 4) & 8), m = (op >> 3) & 15;
    if ((n < 8 && m < 8) || n == 15 || m == 15) return c.undefined(op);
    sub_f(c, c.regs_.r[n], c.regs_.r[m]);
    return 1;
  }
  static R thumb16_MOV_reg(Cpu& c, std::uint16_t op) {
    const unsigned d = (op & 7) | ((op >> 4) & 8), m = (op >> 3) & 15;
    return write_hi(c, d, hi(c, m));
  }

  // Address generation and stack adjustment
  static R thumb16_ADR(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 8)] = thumb::pc_relative(pcval(c), op);
    return 1;
  }
  static R thumb16_ADD_sp_t1(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 8)] = c.regs_.r[13] + (op & 0xFFu) * 4;
    return 1;
  }
  static R thumb16_ADD_sp_t2(Cpu& c, std::uint16_t op) {
    c.regs_.r[13] += (op & 0x7Fu) * 4;
    return 1;
  }
  static R thumb16_SUB_sp(Cpu& c, std::uint16_t op) {
    c.regs_.r[13] -= (op & 0x7Fu) * 4;
    return 1;
  }

  // Miscellaneous
  static R thumb16_SXTH(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] =
        static_cast<std::uint32_t>(static_cast<std::int16_t>(c.regs_.r[lo(op, 3)]));
    return 1;
  }
  static R thumb16_SXTB(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] =
        static_cast<std::uint32_t>(static_cast<std::int8_t>(c.regs_.r[lo(op, 3)]));
    return 1;
  }
  static R thumb16_UXTH(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = c.regs_.r[lo(op, 3)] & 0xFFFF;
    return 1;
  }
  static R thumb16_UXTB(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = c.regs_.r[lo(op, 3)] & 0xFF;
    return 1;
  }
  static R thumb16_REV(Cpu& c, std::uint16_t op) {
    c.regs_.r[lo(op, 0)] = __builtin_bswap32(c.regs_.r[lo(op, 3)]);
    return 1;
  }
  static R thumb16_REV16(Cpu& c, std::uint16_t op) {
    const std::uint32_t x = c.regs_.r[lo(op, 3)];
    c.regs_.r[lo(op, 0)] = ((x & 0x00FF00FF) << 8) | ((x >> 8) & 0x00FF00FF);
    return 1;
  }
  static R thumb16_REVSH(Cpu& c, std::uint16_t op) {
    const std::uint32_t x = c.regs_.r[lo(op, 3)];
    c.regs_.r[lo(op, 0)] = static_cast<std::uint32_t>(
        static_cast<std::int16_t>(((x & 0xFF) << 8) | ((x >> 8) & 0xFF)));
    return 1;
  }
};
