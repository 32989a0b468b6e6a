// Load and store handlers: single, multiple, push/pop; memory fast paths (cpu.cpp only).
#pragma once

struct Cpu::MemoryOps : Cpu::ExecBase {
  // Loads and stores. A fault leaves the destination register untouched.
  [[gnu::noinline, gnu::cold]] static R access_fault(Cpu& c, std::uint32_t addr, unsigned size,
                                                     bool store) {
    if (addr & (size - 1))
      return c.fault(std::string("unaligned ") + (size == 4 ? "word" : "halfword") +
                     (store ? " store" : " load") + " at " + hex(addr));
    return c.fault(store ? "store to unmapped or read-only address " + hex(addr)
                         : "load from unmapped address " + hex(addr));
  }
  static std::uint32_t ld(const std::uint8_t* p, unsigned size) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, size);  // little-endian host
    return v;
  }
  template <unsigned Size, bool Sign>
  static std::uint32_t extend(std::uint32_t v) {
    if constexpr (Sign && Size == 2)
      return static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
    if constexpr (Sign && Size == 1) return static_cast<std::uint32_t>(static_cast<std::int8_t>(v));
    return v;
  }
  // Devices, the alias and faults: out of line, so the memory fast path needs no stack frame.
  template <unsigned Size, bool Sign>
  [[gnu::noinline]] static R load_slow(Cpu& c, std::uint32_t addr, unsigned t) {
    std::uint32_t v = 0;
    bool ok = (addr & (Size - 1)) == 0;
    if constexpr (Size == 4)
      ok = ok && c.bus_.read32(addr, v);
    else if constexpr (Size == 2)
      ok = ok && c.bus_.read16(addr, v);
    else
      ok = c.bus_.read8(addr, v);
    if (!ok) return access_fault(c, addr, Size, false);
    c.regs_.r[t] = extend<Size, Sign>(v);
    return 2;
  }
  template <unsigned Size>
  [[gnu::noinline]] static R store_slow(Cpu& c, std::uint32_t addr, std::uint32_t v) {
    c.idle_.note_store();
    bool ok = (addr & (Size - 1)) == 0;
    if constexpr (Size == 4)
      ok = ok && c.bus_.write32(addr, v);
    else if constexpr (Size == 2)
      ok = ok && c.bus_.write16(addr, v);
    else
      ok = c.bus_.write8(addr, v);
    if (!ok) return access_fault(c, addr, Size, true);
    return 2;
  }
  // Where an address is aligned by construction, the check is left out: a literal address
  // is (PC & ~3) + 4 * imm, and SP is always a multiple of 4 (every write to it masks or
  // moves it by whole words).
  enum class Hint { none, aligned_flash, aligned_sram };
  template <unsigned Size, bool Sign = false, Hint H = Hint::none>
  [[gnu::always_inline]] static R load(Cpu& c, std::uint32_t addr, unsigned t) {
    if constexpr (H == Hint::aligned_flash) {  // literal pools live in flash: look there first
      if (const std::uint32_t o = addr - Bus::kFlashBase; o < Bus::kFlashSize) [[likely]] {
        c.regs_.r[t] = extend<Size, Sign>(ld(c.bus_.flash().data() + o, Size));
        return 2;
      }
      return load_slow<Size, Sign>(c, addr, t);
    }
    if ((H == Hint::aligned_sram || (addr & (Size - 1)) == 0)) [[likely]] {
      if (const std::uint32_t o = addr - Bus::kSramBase; o < Bus::kSramSize) {
        c.regs_.r[t] = extend<Size, Sign>(ld(c.bus_.sram().data() + o, Size));
        return 2;
      }
      if (const std::uint32_t o = addr - Bus::kFlashBase; o < Bus::kFlashSize) {
        c.regs_.r[t] = extend<Size, Sign>(ld(c.bus_.flash().data() + o, Size));
        return 2;
      }
    }
    return load_slow<Size, Sign>(c, addr, t);
  }
  template <unsigned Size, Hint H = Hint::none>
  [[gnu::always_inline]] static R store(Cpu& c, std::uint32_t addr, std::uint32_t v) {
    if ((H == Hint::aligned_sram || (addr & (Size - 1)) == 0)) [[likely]] {
      if (const std::uint32_t o = addr - Bus::kSramBase; o < Bus::kSramSize) {
        c.idle_.note_store();  // for the idle fast-forward
        std::memcpy(c.bus_.sram().data() + o, &v, Size);
        return 2;
      }
    }
    return store_slow<Size>(c, addr, v);
  }
  static std::uint32_t reg_addr(const Cpu& c, std::uint16_t op) {
    return c.regs_.r[lo(op, 3)] + c.regs_.r[lo(op, 6)];
  }
  static R thumb16_LDR_lit(Cpu& c, std::uint16_t op) {
    return load<4, false, Hint::aligned_flash>(c, thumb::pc_relative(pcval(c), op), lo(op, 8));
  }
  static R thumb16_STR_reg(Cpu& c, std::uint16_t op) {
    return store<4>(c, reg_addr(c, op), c.regs_.r[lo(op, 0)]);
  }
  static R thumb16_STRH_reg(Cpu& c, std::uint16_t op) {
    return store<2>(c, reg_addr(c, op), c.regs_.r[lo(op, 0)]);
  }
  static R thumb16_STRB_reg(Cpu& c, std::uint16_t op) {
    return store<1>(c, reg_addr(c, op), c.regs_.r[lo(op, 0)]);
  }
  static R thumb16_LDRSB_reg(Cpu& c, std::uint16_t op) {
    return load<1, true>(c, reg_addr(c, op), lo(op, 0));
  }
  static R thumb16_LDR_reg(Cpu& c, std::uint16_t op) {
    return load<4>(c, reg_addr(c, op), lo(op, 0));
  }
  static R thumb16_LDRH_reg(Cpu& c, std::uint16_t op) {
    return load<2>(c, reg_addr(c, op), lo(op, 0));
  }
  static R thumb16_LDRB_reg(Cpu& c, std::uint16_t op) {
    return load<1>(c, reg_addr(c, op), lo(op, 0));
  }
  static R thumb16_LDRSH_reg(Cpu& c, std::uint16_t op) {
    return load<2, true>(c, reg_addr(c, op), lo(op, 0));
  }
  static std::uint32_t imm5(std::uint16_t op) { return (op >> 6) & 31; }
  static R thumb16_STR_imm(Cpu& c, std::uint16_t op) {
    return store<4>(c, c.regs_.r[lo(op, 3)] + imm5(op) * 4, c.regs_.r[lo(op, 0)]);
  }
  static R thumb16_LDR_imm(Cpu& c, std::uint16_t op) {
    return load<4>(c, c.regs_.r[lo(op, 3)] + imm5(op) * 4, lo(op, 0));
  }
  static R thumb16_STRB_imm(Cpu& c, std::uint16_t op) {
    return store<1>(c, c.regs_.r[lo(op, 3)] + imm5(op), c.regs_.r[lo(op, 0)]);
  }
  static R thumb16_LDRB_imm(Cpu& c, std::uint16_t op) {
    return load<1>(c, c.regs_.r[lo(op, 3)] + imm5(op), lo(op, 0));
  }
  static R thumb16_STRH_imm(Cpu& c, std::uint16_t op) {
    return store<2>(c, c.regs_.r[lo(op, 3)] + imm5(op) * 2, c.regs_.r[lo(op, 0)]);
  }
  static R thumb16_LDRH_imm(Cpu& c, std::uint16_t op) {
    return load<2>(c, c.regs_.r[lo(op, 3)] + imm5(op) * 2, lo(op, 0));
  }
  static R thumb16_STR_sp(Cpu& c, std::uint16_t op) {
    return store<4, Hint::aligned_sram>(c, c.regs_.r[13] + (op & 0xFFu) * 4, c.regs_.r[lo(op, 8)]);
  }
  static R thumb16_LDR_sp(Cpu& c, std::uint16_t op) {
    return load<4, false, Hint::aligned_sram>(c, c.regs_.r[13] + (op & 0xFFu) * 4, lo(op, 8));
  }

  // SRAM bytes for a whole multi-word transfer, nullptr when it is not all in SRAM.
  static std::uint8_t* sram_block(Cpu& c, std::uint32_t addr, unsigned bytes) {
    const std::uint32_t o = addr - Bus::kSramBase;
    return o <= Bus::kSramSize - bytes ? c.bus_.sram().data() + o : nullptr;
  }
  // Stores the listed registers (bit 14 = lr) upwards from addr; false after a fault. The
  // SRAM case is inline (PUSH is frequent); the rest out of line.
  [[gnu::always_inline]] static bool store_list(Cpu& c, std::uint32_t addr, std::uint32_t list,
                                                unsigned n) {
    if (std::uint8_t* p = sram_block(c, addr, 4 * n)) [[likely]] {
      c.idle_.note_store();
      for (std::uint32_t l = list; l; l &= l - 1, p += 4)
        std::memcpy(p, &c.regs_.r[std::countr_zero(l)], 4);
      return true;
    }
    return store_list_slow(c, addr, list);
  }
  [[gnu::noinline]] static bool store_list_slow(Cpu& c, std::uint32_t addr, std::uint32_t list) {
    c.idle_.note_store();
    for (std::uint32_t l = list; l; l &= l - 1, addr += 4) {
      if (!c.bus_.write32(addr, c.regs_.r[std::countr_zero(l)])) {
        c.fault("store to unmapped address " + hex(addr));
        return false;
      }
    }
    return true;
  }
  // Loads the listed words from addr into out[] (by register number); false after a fault,
  // so that nothing is committed.
  [[gnu::always_inline]] static bool load_list(Cpu& c, std::uint32_t addr, std::uint32_t list,
                                               unsigned n, std::uint32_t* out) {
    if (const std::uint8_t* p = sram_block(c, addr, 4 * n)) [[likely]] {
      for (std::uint32_t l = list; l; l &= l - 1, p += 4)
        std::memcpy(&out[std::countr_zero(l)], p, 4);
      return true;
    }
    return load_list_slow(c, addr, list, out);
  }
  [[gnu::noinline]] static bool load_list_slow(Cpu& c, std::uint32_t addr, std::uint32_t list,
                                               std::uint32_t* out) {
    for (std::uint32_t l = list; l; l &= l - 1, addr += 4) {
      if (!c.bus_.read32(addr, out[std::countr_zero(l)])) {
        c.fault("load from unmapped address " + hex(addr));
        return false;
      }
    }
    return true;
  }
  [[gnu::always_inline]] static R thumb16_PUSH(Cpu& c, std::uint16_t op) {  // frequent: keep inline
    const std::uint32_t list = (op & 0xFFu) | ((op & 0x100u) ? 1u << 14 : 0);
    if (list == 0) return c.undefined(op);
    const unsigned n = bits8(op) + ((op >> 8) & 1);
    const std::uint32_t base = c.regs_.r[13] - 4 * n;
    if (base & 3) return c.fault("unaligned stack pointer " + hex(c.regs_.r[13]) + " in push");
    if (!store_list(c, base, list, n)) return 0;
    c.regs_.r[13] = base;
    return 1 + n;
  }
  [[gnu::always_inline]] static R thumb16_POP(Cpu& c, std::uint16_t op) {  // frequent: keep inline
    const std::uint32_t list = (op & 0xFFu) | ((op & 0x100u) ? 1u << 15 : 0);
    if (list == 0) return c.undefined(op);
    const std::uint32_t base = c.regs_.r[13];
    if (base & 3) return c.fault("unaligned stack pointer " + hex(base) + " in pop");
    const unsigned n = bits8(op) + ((op >> 8) & 1);
    std::uint32_t v[16];
    if (!load_list(c, base, list, n, v)) return 0;
    for (std::uint32_t l = list & 0xFF; l; l &= l - 1)
      c.regs_.r[std::countr_zero(l)] = v[std::countr_zero(l)];
    c.regs_.r[13] = base + 4 * n;
    if (list & 0x8000) {
      c.branch_write(v[15]);
      return 3 + n;  // 4 + (registers other than PC)
    }
    return 1 + n;
  }

  // Load/store multiple
  static R thumb16_STM(Cpu& c, std::uint16_t op) {
    const unsigned rn = lo(op, 8);
    const std::uint32_t list = op & 0xFFu;
    if (list == 0) return c.undefined(op);
    const std::uint32_t base = c.regs_.r[rn];
    if (base & 3) return c.fault("unaligned base " + hex(base) + " in stm");
    const unsigned n = bits8(op);
    if (!store_list(c, base, list, n)) return 0;
    c.regs_.r[rn] = base + 4 * n;
    return 1 + n;
  }
  static R thumb16_LDM(Cpu& c, std::uint16_t op) {
    const unsigned rn = lo(op, 8);
    const std::uint32_t list = op & 0xFFu;
    if (list == 0) return c.undefined(op);
    const std::uint32_t base = c.regs_.r[rn];
    if (base & 3) return c.fault("unaligned base " + hex(base) + " in ldm");
    const unsigned n = bits8(op);
    std::uint32_t v[16];
    if (!load_list(c, base, list, n, v)) return 0;
    for (std::uint32_t l = list; l; l &= l - 1)
      c.regs_.r[std::countr_zero(l)] = v[std::countr_zero(l)];
    if (!(list >> rn & 1)) c.regs_.r[rn] = base + 4 * n;
    return 1 + n;
  }
};
