// Differential test: random Thumb sequences on our core and on Unicorn (an independent
// emulator, used only here as an oracle), compared register by register, flag by flag and
// byte by byte in SRAM; and each run again to a random cycle limit, from flash and from SRAM,
// which must end at the same boundary. Seed from DIFF_SEED (default fixed), count from
// DIFF_SEQUENCES. Each sequence draws from its own stream (seed, index), so the count splits
// into shards that ctest runs side by side, and a failure names the one sequence to look at.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/disasm.h"
#include "soc/bus.h"
#include "soc/scheduler.h"

namespace {

constexpr std::uint32_t kFlash = 0x08000000, kSram = 0x20000000;
constexpr std::uint32_t kCodeBase = 0x08000100;
constexpr std::uint32_t kBase = 0x20000800;  // r7: base of all loads and stores
constexpr std::uint32_t kStack = 0x20001800;
constexpr std::uint32_t kSramCode = 0x20000100;  // a copy of the code, below every data access
constexpr unsigned kSlots = 200;                 // sequences rotate through code slots
constexpr std::uint32_t kSlotSize = 0x100;

std::uint64_t env_or(const char* name, std::uint64_t dflt) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 0) : dflt;
}

// Random instruction sequences. r7 stays the load/store base: no instruction writes it except
// STM's writeback, so every access lands in SRAM. Branches only go forward, to the start of a
// later unit (a unit is one instruction or an index load plus the access that uses it).
class Generator {
 public:
  Generator(std::uint64_t seed, std::uint64_t index) {
    std::seed_seq s{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                    static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32)};
    rng_.seed(s);
  }

  std::vector<std::uint16_t> sequence(unsigned units) {
    std::vector<std::vector<std::uint16_t>> u;
    std::vector<int> branch_skip;  // per unit: -1 none, else units skipped
    for (unsigned i = 0; i < units; ++i) {
      const unsigned kind = pick(100);
      if (kind < 10 && i + 1 < units) {
        u.push_back(kind < 2 ? std::vector<std::uint16_t>{0, 0}
                             : std::vector<std::uint16_t>{0});  // patched below
        branch_skip.push_back(static_cast<int>(pick(std::min(3u, units - i - 1) + 1)));
      } else {
        u.push_back(instruction());
        branch_skip.push_back(-1);
      }
    }
    std::vector<std::size_t> start(u.size() + 1, 0);
    for (std::size_t i = 0; i < u.size(); ++i) start[i + 1] = start[i] + u[i].size();
    for (std::size_t i = 0; i < u.size(); ++i) {
      if (branch_skip[i] < 0) continue;
      const std::size_t target = start[i + 1 + static_cast<std::size_t>(branch_skip[i])];
      const auto off = static_cast<std::int32_t>(target) - static_cast<std::int32_t>(start[i]) -
                       2;      // halfwords from pc+4
      if (u[i].size() == 2) {  // BL: offset from the BL's own pc + 4
        const std::uint32_t bytes = static_cast<std::uint32_t>(target - start[i] - 2) * 2;
        u[i][0] = static_cast<std::uint16_t>(0xF000 | ((bytes >> 12) & 0x3FF));
        u[i][1] = static_cast<std::uint16_t>(0xF800 | ((bytes >> 1) & 0x7FF));
      } else if (pick(4) == 0) {
        u[i][0] = static_cast<std::uint16_t>(0xE000 | (off & 0x7FF));
      } else {
        const unsigned cond = pick(14);
        u[i][0] = static_cast<std::uint16_t>(0xD000 | cond << 8 | (off & 0xFF));
      }
    }
    std::vector<std::uint16_t> out;
    for (auto& x : u) out.insert(out.end(), x.begin(), x.end());
    return out;
  }

  std::uint32_t word() { return static_cast<std::uint32_t>(rng_()); }
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

 private:
  unsigned dst() { return pick(7); }  // r0-r6
  unsigned src() { return pick(8); }
  unsigned hi_reg() { return 8 + pick(5); }  // r8-r12
  std::uint16_t list(bool allow_r7) {
    unsigned l;
    do l = pick(256) & (allow_r7 ? 0xFF : 0x7F);
    while (l == 0);
    return static_cast<std::uint16_t>(l);
  }
  static std::uint16_t h(unsigned v) { return static_cast<std::uint16_t>(v); }

  std::vector<std::uint16_t> instruction() {
    switch (pick(16)) {
      case 0:
        return {h(pick(3) << 11 | pick(32) << 6 | src() << 3 | dst())};  // shift imm
      case 1:
        return {h(0x1800 | pick(2) << 9 | src() << 6 | src() << 3 | dst())};  // add/sub reg
      case 2:
        return {h(0x1C00 | pick(2) << 9 | pick(8) << 6 | src() << 3 | dst())};  // add/sub imm3
      case 3: {  // mov/cmp/add/sub imm8
        const unsigned op = pick(4);
        return {h(0x2000 | op << 11 | (op == 1 ? src() : dst()) << 8 | pick(256))};
      }
      case 4:
      case 5: {  // data processing register
        const unsigned op = pick(16);
        const bool writes = op != 8 && op != 10 && op != 11;
        return {h(0x4000 | op << 6 | src() << 3 | (writes ? dst() : src()))};
      }
      case 6: {  // hi-register add / mov / cmp
        const unsigned k = pick(3);
        if (k == 2) {
          unsigned n = pick(2) ? hi_reg() : src(), m = hi_reg();
          if (pick(2)) std::swap(n, m);
          return {h(0x4500 | (n & 8) << 4 | m << 3 | (n & 7))};
        }
        const unsigned d = pick(2) ? hi_reg() : dst();
        const unsigned m = pick(2) ? hi_reg() : src();
        return {h((k == 0 ? 0x4400 : 0x4600) | (d & 8) << 4 | m << 3 | (d & 7))};
      }
      case 7: {  // extend / reverse
        if (pick(2)) return {h(0xB200 | pick(4) << 6 | src() << 3 | dst())};
        const unsigned ops[3] = {0, 1, 3};
        return {h(0xBA00 | ops[pick(3)] << 6 | src() << 3 | dst())};
      }
      case 8:
      case 9: {                         // load/store immediate offset from r7
        const unsigned kind = pick(6);  // str ldr strb ldrb strh ldrh
        const unsigned base[6] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
        const bool load = kind & 1;
        return {h(base[kind] | pick(32) << 6 | 7 << 3 | (load ? dst() : src()))};
      }
      case 10: {                      // load/store register offset: movs index, then the access
        const unsigned op = pick(8);  // str strh strb ldrsb ldr ldrh ldrb ldrsh
        const unsigned size = (op == 0 || op == 4) ? 4 : (op == 1 || op == 5 || op == 7) ? 2 : 1;
        const unsigned idx = dst();
        const unsigned off = pick(200) & ~(size - 1);
        const bool load = op >= 3;
        return {h(0x2000 | idx << 8 | off),
                h(0x5000 | op << 9 | idx << 6 | 7 << 3 | (load ? dst() : src()))};
      }
      case 11: {  // SP-relative
        switch (pick(4)) {
          case 0:
            return {h(0x9000 | src() << 8 | pick(64))};
          case 1:
            return {h(0x9800 | dst() << 8 | pick(64))};
          case 2:
            return {h(0xA800 | dst() << 8 | pick(256))};
          default:
            return {h(0xB000 | pick(2) << 7 | pick(8))};  // add/sub sp, #<=28
        }
      }
      case 12:
        return {h(0xB400 | pick(2) << 8 | list(true))};  // push {.., lr}
      case 13:
        return {h(0xBC00 | list(false))};  // pop (not pc, not r7)
      case 14:
        return {h((pick(2) ? 0xC000 : 0xC800) | 7 << 8 | list(false))};  // stm/ldm r7!
      default:
        if (pick(4) == 0) {  // flags through a register and back
          if (pick(2)) return {0xF3EF, h(0x8000 | dst() << 8)};  // mrs rd, apsr
          if (pick(3) == 0) {  // the banked stack pointers: mrs rd, msp (= sp); psp round trip
            if (pick(2)) return {0xF3EF, h(0x8008 | dst() << 8)};
            // From r7, word-aligned: Unicorn keeps bits 1:0 of PSP, which ARMv6-M clears.
            return {0xF387, 0x8809, 0xF3EF, h(0x8009 | dst() << 8)};
          }
          // msr apsr, rd with bit 27 clear: Unicorn keeps a Q flag there, which ARMv6-M lacks.
          const unsigned d = dst();
          return {h(0x2000 | d << 8 | (pick(256) & 0xF7)), h(0x0600 | d << 3 | d), h(0xF380 | d),
                  0x8800};
        }
        return {h(0xA000 | dst() << 8 | pick(256))};  // adr
    }
  }

  std::mt19937_64 rng_;
};

struct State {
  std::uint32_t r[16];  // r15 = pc
  std::uint32_t nzcv;
  std::vector<std::uint8_t> sram;
};

class Oracle {
 public:
  Oracle() {
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) !=
        UC_ERR_OK)
      throw std::runtime_error("uc_open");
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
    uc_mem_map(uc_, kFlash, 64 * 1024, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc_, kSram, 8 * 1024, UC_PROT_ALL);
  }
  ~Oracle() { uc_close(uc_); }

  // Runs code at addr with the given registers and SRAM; returns the final state or an error.
  std::string run(std::uint32_t addr, const std::vector<std::uint16_t>& code, const State& in,
                  State& out) {
    uc_mem_write(uc_, addr, code.data(), code.size() * 2);
    uc_ctl_remove_cache(uc_, addr, addr + static_cast<std::uint32_t>(code.size() * 2));
    uc_mem_write(uc_, kSram, in.sram.data(), in.sram.size());
    static const int regs[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                 UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                 UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (int i = 0; i < 15; ++i) uc_reg_write(uc_, regs[i], &in.r[i]);
    std::uint32_t xpsr = in.nzcv << 28 | 1u << 24;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    const std::uint32_t end =
        addr + static_cast<std::uint32_t>(code.size() * 2) - 2;  // the final BKPT
    const uc_err e = uc_emu_start(uc_, addr | 1, end, 0, 10'000);
    if (e != UC_ERR_OK) return uc_strerror(e);
    for (int i = 0; i < 15; ++i) uc_reg_read(uc_, regs[i], &out.r[i]);
    uc_reg_read(uc_, UC_ARM_REG_PC, &out.r[15]);
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    out.nzcv = xpsr >> 28;
    out.sram.resize(8 * 1024);
    uc_mem_read(uc_, kSram, out.sram.data(), out.sram.size());
    return {};
  }

 private:
  uc_engine* uc_ = nullptr;
};

std::string listing(std::uint32_t addr, const std::vector<std::uint16_t>& code) {
  std::ostringstream s;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(2 * i);
    const bool wide = sim::is_thumb32(code[i]) && i + 1 < code.size();
    char b[40];
    if (wide)
      std::snprintf(b, sizeof b, "  %08x: %04x %04x  ", a, code[i], code[i + 1]);
    else
      std::snprintf(b, sizeof b, "  %08x: %04x       ", a, code[i]);
    s << b << sim::disassemble(a, code[i], wide ? code[i + 1] : 0) << "\n";
    if (wide) ++i;
  }
  return s.str();
}

std::string regs_text(const char* who, const State& st) {
  std::ostringstream s;
  s << who << ":";
  char b[24];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(b, sizeof b, " r%d=%08x", i, st.r[i]);
    s << b;
  }
  std::snprintf(b, sizeof b, " NZCV=%x%x%x%x", st.nzcv >> 3 & 1, st.nzcv >> 2 & 1, st.nzcv >> 1 & 1,
                st.nzcv & 1);
  return s.str() + b + "\n";
}

constexpr unsigned kShards = 8;

class Diff : public ::testing::TestWithParam<unsigned> {};

TEST_P(Diff, RandomSequencesMatchUnicorn) {
  const std::uint64_t seed = env_or("DIFF_SEED", 20261218);
  const std::uint64_t count = env_or("DIFF_SEQUENCES", 20000);
  const std::uint64_t first = count * GetParam() / kShards,
                      last = count * (GetParam() + 1) / kShards;
  std::printf(
      "Diff seed %llu, sequences %llu..%llu of %llu (DIFF_SEED / DIFF_SEQUENCES to change)\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(first),
      static_cast<unsigned long long>(last), static_cast<unsigned long long>(count));
  RecordProperty("seed", std::to_string(seed));

  Oracle oracle;
  sim::Bus bus;
  sim::Scheduler sched;
  sim::Cpu cpu(bus, sched);
  const std::uint32_t vectors[2] = {kStack, kCodeBase | 1};
  bus.load(kFlash, {reinterpret_cast<const std::uint8_t*>(vectors), sizeof vectors});

  for (std::uint64_t n = first; n < last; ++n) {
    Generator gen(seed, n);
    std::vector<std::uint16_t> code = gen.sequence(4 + gen.pick(20));
    code.push_back(0xBE00);  // BKPT: our stop, Unicorn's end address
    const std::uint32_t addr = kCodeBase + static_cast<std::uint32_t>(n % kSlots) * kSlotSize;

    State in{};
    for (int i = 0; i < 13; ++i) in.r[i] = gen.word();
    in.r[7] = kBase;
    in.r[13] = kStack;
    in.r[14] = gen.word();
    in.r[15] = addr;
    in.nzcv = gen.pick(16);
    in.sram.resize(8 * 1024);
    for (std::size_t i = 0; i < in.sram.size(); i += 4) {  // a word per draw
      const std::uint32_t w = gen.word();
      std::memcpy(&in.sram[i], &w, 4);
    }

    State ref{};
    const std::string err = oracle.run(addr, code, in, ref);
    ASSERT_TRUE(err.empty()) << "Unicorn failed (" << err << "), seed " << seed << " sequence " << n
                             << "\n"
                             << listing(addr, code);

    bus.load(addr, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 2});
    // The input state, with the code at `at` (flash, or SRAM below everything a sequence
    // touches); the cycle count it starts from.
    auto start = [&](std::uint32_t at) {
      bus.load(kSram, in.sram);
      if (at >= kSram)
        bus.load(at, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 2});
      cpu.reset();
      for (unsigned i = 0; i < 15; ++i) cpu.set_reg(i, in.r[i]);
      cpu.set_reg(15, at);
      cpu.set_xpsr(in.nzcv << 28);
      return cpu.cycles();
    };
    const std::uint64_t c0 = start(addr);
    cpu.run_until(sched.now() + 10'000 * cpu.cycle_period());
    const std::uint64_t length = cpu.cycles() - c0;

    State got{};
    for (unsigned i = 0; i < 16; ++i) got.r[i] = cpu.reg(i);
    got.nzcv = cpu.xpsr() >> 28;
    got.sram.assign(bus.sram().begin(), bus.sram().end());

    bool same = cpu.stop() == sim::Stop::bkpt && cpu.faults() == 0 && got.nzcv == ref.nzcv;
    for (int i = 0; i < 16; ++i) same = same && got.r[i] == ref.r[i];
    std::string mem;
    for (std::size_t i = 0; i < got.sram.size(); ++i) {
      if (got.sram[i] != ref.sram[i]) {
        char b[64];
        std::snprintf(b, sizeof b, "  SRAM %08zx: ours %02x, unicorn %02x\n", kSram + i,
                      got.sram[i], ref.sram[i]);
        mem += b;
        same = false;
        if (mem.size() > 600) break;
      }
    }
    ASSERT_TRUE(same) << "first difference: seed " << seed << ", sequence " << n << "\n"
                      << listing(addr, code) << regs_text("input  ", in)
                      << regs_text("ours   ", got) << regs_text("unicorn", ref) << mem
                      << (cpu.faults() ? "our fault: " + cpu.last_fault().reason + "\n"
                                       : std::string());

    // Again, to a limit anywhere in the sequence: the run from flash (decoded blocks) ends where
    // the same code in SRAM (one instruction at a time) does, at the first boundary at or past
    // the limit. Only where nothing depends on the code's address: no ADR, no BL (its LR).
    bool placed = false;
    for (std::size_t i = 0; i < code.size(); ++i)
      placed =
          placed || (code[i] & 0xF800) == 0xA000 ||
          ((code[i] & 0xF800) == 0xF000 && i + 1 < code.size() && (code[i + 1] & 0xF800) == 0xF800);
    if (placed || length == 0) continue;
    const std::uint64_t limit = 1 + gen.pick(static_cast<unsigned>(length));
    struct Cut {
      std::uint64_t cycles, instructions;
      std::uint32_t offset;  // pc from the code's start
      bool operator==(const Cut&) const = default;
    };
    auto cut_at = [&](std::uint32_t at) {
      const std::uint64_t c = start(at), i = cpu.instructions();
      cpu.run_until(sched.now() + limit * cpu.cycle_period());
      return Cut{cpu.cycles() - c, cpu.instructions() - i, cpu.pc() - at};
    };
    const Cut from_flash = cut_at(addr), from_sram = cut_at(kSramCode);
    ASSERT_TRUE(from_flash == from_sram)
        << "seed " << seed << " sequence " << n << ", run to a limit of " << limit
        << " cycles: from flash " << from_flash.cycles << " cycles, " << from_flash.instructions
        << " instructions, at +" << from_flash.offset << "; from SRAM " << from_sram.cycles << ", "
        << from_sram.instructions << ", +" << from_sram.offset << "\n"
        << listing(addr, code);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Diff, ::testing::Range(0u, kShards));

}  // namespace
