// The x86-64 emitter against the interpreter: each translated instruction, run as host code on
// the core's registers, must leave what the core's own handler leaves (every register, the raw
// N/Z word, C and V), for many states and every set of live flags; each condition must branch
// as the core's B (cond) does.
#include "cpu/jit_emit.h"

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/decoded_flash.h"
#include "cpu/disasm.h"
#include "cpu/run_cases.h"
#include "soc/bus.h"
#include "soc/scheduler.h"

namespace {

using sim::Registers;
using namespace sim::jit;

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kCode = 0x20000100;  // in SRAM: decoded as it runs, no block cache
constexpr std::uint32_t kStack = 0x20001000;

// A core that runs a few halfwords placed at kCode, up to the BKPT that ends them.
class Core {
 public:
  Core() : cpu_(bus_, sched_) {
    const std::uint32_t vectors[2] = {kStack, kCode | 1};
    bus_.load(kFlash, {reinterpret_cast<const std::uint8_t*>(vectors), sizeof vectors});
    cpu_.set_idle_skip(false);
  }
  // Sets up r0-r14 and NZCV (bits 3..0) with `code` at kCode; returns the state as the core
  // holds it (SP aligned, N/Z in their canonical word).
  const Registers& start(const std::vector<std::uint16_t>& code, const std::uint32_t (&r)[15],
                         unsigned nzcv) {
    bus_.load(kCode, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size() * 2});
    cpu_.reset();
    for (unsigned i = 0; i < 15; ++i) cpu_.set_reg(i, r[i]);
    cpu_.set_reg(15, kCode);
    cpu_.set_xpsr(nzcv << 28);
    return cpu_.registers();
  }
  // Runs to the BKPT; returns the cycles taken (the BKPT's halt costs none).
  std::uint64_t run() {
    const std::uint64_t c0 = cpu_.cycles();
    cpu_.run_until(sched_.now() + 100 * cpu_.cycle_period());
    EXPECT_EQ(cpu_.stop(), sim::Stop::bkpt);
    return cpu_.cycles() - c0;
  }
  const Registers& regs() const { return cpu_.registers(); }

 private:
  sim::Bus bus_;
  sim::Scheduler sched_;
  sim::Cpu cpu_;
};

// void f(Registers*): the emitted instructions between the conventions' set-up and return,
// with r0-r7 in memory or through one RegCache (stored back at the end).
class DataFn : public Xbyak::CodeGenerator {
 public:
  DataFn(const std::vector<sim::DecodedOp>& ops, std::uint8_t live, bool cached)
      : Xbyak::CodeGenerator(4096) {
    RegCache cache;
    push(rbx);
    mov(rbx, rdi);
    cycles = 0;
    for (const sim::DecodedOp& d : ops)
      cycles += emit_data(*this, d, live, nullptr, cached ? &cache : nullptr);
    cache.write_back(*this);
    pop(rbx);
    ret();
    fn = getCode<void (*)(Registers*)>();
  }
  unsigned cycles;
  void (*fn)(Registers*);
};

// int f(Registers*): 1 when the condition holds on the stored flags; or, given an instruction,
// that instruction first and then the condition on the host flags it reports (`fused`: whether
// the condition was a jump on them).
class CondFn : public Xbyak::CodeGenerator {
 public:
  explicit CondFn(unsigned cond, const sim::DecodedOp* before = nullptr)
      : Xbyak::CodeGenerator(4096) {
    Xbyak::Label taken;
    push(rbx);
    mov(rbx, rdi);
    if (before) emit_data(*this, *before, kAllFlags, &host);
    fused = emit_condition(*this, cond, taken, host);
    xor_(eax, eax);
    pop(rbx);
    ret();
    L(taken);
    mov(eax, 1);
    pop(rbx);
    ret();
    fn = getCode<int (*)(Registers*)>();
  }
  HostFlags host = HostFlags::none;
  bool fused;
  int (*fn)(Registers*);
};

sim::DecodedOp decoded(std::uint16_t op) {
  return sim::DecodedFlash::decode(op, kCode);
}

std::string describe(std::uint16_t op, std::uint8_t live, const Registers& in) {
  char b[64];
  std::snprintf(b, sizeof b, "%04x %s, live %u, in:", op, sim::disassemble(kCode, op).c_str(),
                live);
  std::string s = b;
  for (unsigned i = 0; i < 15; ++i) {
    std::snprintf(b, sizeof b, " r%u=%08x", i, in.r[i]);
    s += b;
  }
  std::snprintf(b, sizeof b, " nz=%016llx c=%u v=%u", static_cast<unsigned long long>(in.nz), in.c,
                in.v);
  return s + b;
}
std::string text(const Registers& r) {
  std::string s;
  char b[40];
  for (unsigned i = 0; i < 15; ++i) {
    std::snprintf(b, sizeof b, " r%u=%08x", i, r.r[i]);
    s += b;
  }
  std::snprintf(b, sizeof b, " nz=%016llx c=%u v=%u", static_cast<unsigned long long>(r.nz), r.c,
                r.v);
  return s + b;
}

// Every instruction the emitter translates, in the operand shapes that matter: distinct and
// equal registers, immediates at their ends, high registers with SP and LR.
std::vector<std::uint16_t> translated_ops() {
  std::vector<std::uint16_t> ops;
  auto add = [&](unsigned op) { ops.push_back(static_cast<std::uint16_t>(op)); };
  for (unsigned s = 0; s < 96; ++s) {  // LSL/LSR/ASR #imm, all 96 slots
    add(s << 6 | 1 << 3 | 0);
    add(s << 6 | 5 << 3 | 5);
  }
  for (const unsigned base : {0x1800u, 0x1A00u}) {  // ADD/SUB Rd, Rn, Rm
    add(base | 2 << 6 | 1 << 3 | 0);
    add(base | 3 << 6 | 3 << 3 | 3);
    add(base | 7 << 6 | 6 << 3 | 7);
    add(base | 2 << 6 | 5 << 3 | 5);
  }
  for (const unsigned base : {0x1C00u, 0x1E00u})  // ADD/SUB Rd, Rn, #imm3
    for (unsigned i = 0; i < 8; ++i) add(base | i << 6 | (i & 1 ? 2u : 4u) << 3 | 4);
  for (const unsigned base : {0x2000u, 0x2800u, 0x3000u, 0x3800u})  // MOV/CMP/ADD/SUB #imm8
    for (const unsigned i : {0u, 1u, 0x7Fu, 0x80u, 0xFFu}) add(base | (i & 7) << 8 | i);
  for (unsigned k = 0; k < 16; ++k) {  // data processing (register)
    add(0x4000 | k << 6 | 1 << 3 | 0);
    add(0x4000 | k << 6 | 3 << 3 | 3);
    add(0x4000 | k << 6 | 6 << 3 | 7);
  }
  for (unsigned d = 0; d < 15; ++d)  // ADD/CMP/MOV with high registers, no PC
    for (unsigned m = 0; m < 15; ++m) {
      add(0x4400 | (d & 8) << 4 | m << 3 | (d & 7));
      if (d >= 8 || m >= 8) add(0x4500 | (d & 8) << 4 | m << 3 | (d & 7));
      add(0x4600 | (d & 8) << 4 | m << 3 | (d & 7));
    }
  for (const unsigned i : {0u, 1u, 0xFFu}) add(0xA800 | (i & 7) << 8 | i);  // ADD Rd, SP, #
  for (const unsigned i : {0u, 1u, 0x7Fu}) {                                // ADD/SUB SP, #
    add(0xB000 | i);
    add(0xB080 | i);
  }
  for (unsigned k = 0; k < 4; ++k) {  // SXTH SXTB UXTH UXTB
    add(0xB200 | k << 6 | 1 << 3 | 0);
    add(0xB200 | k << 6 | 2 << 3 | 2);
  }
  for (const unsigned k : {0u, 1u, 3u}) {  // REV REV16 REVSH
    add(0xBA00 | k << 6 | 1 << 3 | 0);
    add(0xBA00 | k << 6 | 2 << 3 | 2);
  }
  return ops;
}

// Register values: the edges of add/subtract, shift amounts at their boundaries (only the
// bottom byte counts: 256 is 0), and random words.
std::uint32_t value(std::mt19937& rng) {
  static constexpr std::uint32_t kEdges[] = {
      0,          1,          2,          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x80000001,
      0xFFFF8000, 0x00008000, 0x0000FF80, 31,         32,         33,         255,
      256,        0x12345620, 0xFFFFFF01, 0x7FFF,     0xFFFF,     0x0180};
  switch (rng() % 3) {
    case 0:
      return kEdges[rng() % std::size(kEdges)];
    case 1:
      return (static_cast<std::uint32_t>(rng()) & 0xFFFFFF00) |
             static_cast<std::uint32_t>(rng() % 40);
    default:
      return static_cast<std::uint32_t>(rng());
  }
}

TEST(JitEmit, EveryTranslatedInstructionMatchesTheInterpreter) {
  Core core;
  std::mt19937 rng(20270104);
  constexpr unsigned kStates = 48;
  for (const std::uint16_t op : translated_ops()) {
    const sim::DecodedOp d = decoded(op);
    std::vector<std::unique_ptr<DataFn>> fns;  // by live flags, then the same through a cache
    for (const bool cached : {false, true})
      for (std::uint8_t live = 0; live <= kAllFlags; ++live)
        fns.push_back(std::make_unique<DataFn>(std::vector{d}, live, cached));
    ASSERT_EQ(fns.back()->cycles, 1u) << describe(op, kAllFlags, Registers{}) << " not emitted";
    for (unsigned s = 0; s < kStates; ++s) {
      std::uint32_t r[15];
      for (std::uint32_t& x : r) x = value(rng);
      const Registers in = core.start({op, 0xBE00}, r, static_cast<unsigned>(rng() % 16));
      const std::uint64_t cycles = core.run();
      const Registers& want = core.regs();
      EXPECT_EQ(cycles, fns.back()->cycles) << describe(op, kAllFlags, in);
      for (unsigned f = 0; f < fns.size(); ++f) {
        const auto live = static_cast<std::uint8_t>(f % (kAllFlags + 1));
        Registers got = in;
        fns[f]->fn(&got);
        got.pc = want.pc;  // the translator keeps pc
        if (!(live & kNZ)) got.nz = want.nz;
        if (!(live & kC)) got.c = want.c;
        if (!(live & kV)) got.v = want.v;
        if (!(got == want)) {
          ADD_FAILURE() << describe(op, live, in) << (f > kAllFlags ? ", cached" : "")
                        << "\n  core:" << text(want) << "\n  jit: " << text(got);
          return;  // one failing state shows the fault; the rest would repeat it
        }
      }
    }
  }
}

// The table above has every case that runs as a fast one (the literal load aside), so a case
// made fast later is tested (and found missing from the emitter) rather than declined unseen.
TEST(JitEmit, TheTableCoversEveryFastCase) {
  std::vector<bool> seen(sim::cases::kNumCases);
  for (const std::uint16_t op : translated_ops()) seen[decoded(op).run_case] = true;
  for (unsigned k = 0; k < sim::cases::kNumCases; ++k) {
    const bool fast = sim::cases::kCaseKind[k] == sim::cases::CaseKind::fast;
    EXPECT_TRUE(seen[k] || !fast || k == sim::cases::kCaseLdrConst) << "case " << k;
  }
  for (const unsigned k : {sim::cases::kIdx_thumb16_ADD_reg_t2, sim::cases::kIdx_thumb16_CMP_reg_t2,
                           sim::cases::kIdx_thumb16_MOV_reg})
    EXPECT_TRUE(seen[k]) << "case " << k;
}

TEST(JitEmit, DeclinesWhatItDoesNotTranslate) {
  struct Case {
    const char* what;
    std::uint16_t op;
  };
  const Case cases[] = {
      {"add pc, r1", 0x4487},
      {"add r1, pc", 0x4479},
      {"mov pc, lr", 0x46F7},
      {"mov r0, pc", 0x4678},
      {"cmp r1, r2 (hi form, both low)", 0x4511},
      {"cmp pc, r8", 0x45C7},
      {"cmp r8, pc", 0x45F8},
      {"ldr r0, [r1]", 0x6808},
      {"b.n", 0xE000},
      {"beq", 0xD000},
      {"bx lr", 0x4770},
      {"adr r0, #0", 0xA000},
      {"push {r4}", 0xB410},
      {"cpsid i", 0xB672},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xbyak::CodeGenerator g(4096);
    const sim::DecodedOp d = decoded(c.op);
    EXPECT_EQ(emit_data(g, d, kAllFlags), 0u);
    EXPECT_EQ(g.getSize(), 0u);
    EXPECT_EQ(flags_read(d), kAllFlags);
    EXPECT_EQ(flags_written(d), 0);
  }
  // A literal load is the translator's (it has the word), though its case is a fast one.
  Xbyak::CodeGenerator g(4096);
  sim::DecodedOp lit = decoded(0x4800);
  lit.run_case = sim::cases::kCaseLdrConst;
  EXPECT_EQ(emit_data(g, lit, kAllFlags), 0u);
  EXPECT_EQ(g.getSize(), 0u);
}

TEST(JitEmit, FlagsReadAndWritten) {
  struct Case {
    const char* what;
    std::uint16_t op;
    std::uint8_t read, written;
  };
  const Case cases[] = {
      {"adds r0, r1, r2", 0x1888, 0, kAllFlags},
      {"cmp r0, #1", 0x2801, 0, kAllFlags},
      {"adcs r0, r1", 0x4148, kC, kAllFlags},
      {"sbcs r0, r1", 0x4188, kC, kAllFlags},
      {"lsls r0, r1, #0 (a move)", 0x0008, 0, kNZ},
      {"lsls r0, r1, #1", 0x0048, 0, kNZ | kC},
      {"lsrs r0, r1, #32", 0x0808, 0, kNZ | kC},
      {"asrs r0, r1, #5", 0x1148, 0, kNZ | kC},
      {"lsls r0, r1 (C only for a nonzero amount)", 0x4088, kC, kNZ},
      {"rors r0, r1", 0x41C8, kC, kNZ},
      {"ands r0, r1", 0x4008, 0, kNZ},
      {"muls r0, r1", 0x4348, 0, kNZ},
      {"movs r0, #5", 0x2005, 0, kNZ},
      {"add r8, r1", 0x4488, 0, 0},
      {"cmp r8, r1", 0x4588, 0, kAllFlags},
      {"mov sp, r1", 0x468D, 0, 0},
      {"sub sp, #4", 0xB081, 0, 0},
      {"rev r0, r1", 0xBA08, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::DecodedOp d = decoded(c.op);
    EXPECT_EQ(flags_read(d), c.read);
    EXPECT_EQ(flags_written(d), c.written);
  }
}

// Each condition over all 16 NZCV values, N/Z in each word that flag-setting instructions can
// leave (the sign-extended result) as well as the core's canonical one, against B (cond) run by
// the core on the same flags.
TEST(JitEmit, ConditionsMatchTheCore) {
  Core core;
  const std::uint32_t r[15] = {};
  for (unsigned cond = 0; cond < 14; ++cond) {
    const CondFn f(cond);
    for (unsigned nzcv = 0; nzcv < 16; ++nzcv) {
      // B (cond) over a BKPT to the next one: taken stops 4 bytes further on.
      const std::uint16_t b = static_cast<std::uint16_t>(0xD000 | cond << 8 | 1);
      Registers in = core.start({b, 0xBE00, 0xBF00, 0xBE00}, r, nzcv);
      core.run();
      const bool want = core.regs().pc == kCode + 6;
      ASSERT_TRUE(want || core.regs().pc == kCode + 2);
      const bool n = nzcv & 8, z = nzcv & 4;
      std::vector<std::uint64_t> words{in.nz};
      if (!n && !z) words.insert(words.end(), {1, 0x7FFFFFFF, 0x100});
      if (n && !z) words.insert(words.end(), {0xFFFFFFFF80000000, 0xFFFFFFFFFFFFFFFF});
      if (n && z) words.push_back(0xFFFFFFFF00000000);
      for (const std::uint64_t w : words) {
        in.nz = w;
        EXPECT_EQ(f.fn(&in) != 0, want)
            << "cond " << cond << " nzcv " << nzcv << " nz " << std::hex << w;
      }
    }
  }
}

// A condition right after a flag-setting addition or subtraction jumps on the host flags: it
// must branch as the same condition read back from the flags the instruction stored.
TEST(JitEmit, ConditionsOnHostFlagsMatchTheStoredFlags) {
  Core core;
  std::mt19937 rng(20270105);
  unsigned fused = 0;
  for (const std::uint16_t op : translated_ops()) {
    const sim::DecodedOp d = decoded(op);
    for (unsigned cond = 0; cond < 14; ++cond) {
      const CondFn f(cond, &d);
      if (f.host == HostFlags::none) break;  // the same for every condition
      fused += f.fused;
      const CondFn stored(cond);
      for (unsigned s = 0; s < 24; ++s) {
        std::uint32_t r[15];
        for (std::uint32_t& x : r) x = value(rng);
        const Registers in = core.start({op, 0xBE00}, r, static_cast<unsigned>(rng() % 16));
        Registers regs = in;
        const int got = f.fn(&regs);
        ASSERT_EQ(got, stored.fn(&regs)) << describe(op, kAllFlags, in) << " cond " << cond;
      }
    }
  }
  EXPECT_GT(fused, 0u);  // some conditions took the host-flag path
}

// A run through one cache that uses every low register, more than it has slots for: each
// result must reach the next instruction and Registers, whichever slot held it.
TEST(JitEmit, ARunThroughTheRegisterCacheMatchesTheInterpreter) {
  const std::vector<std::uint16_t> code = {
      0x1888,  // adds r0, r1, r2
      0x1963,  // adds r3, r4, r5
      0x407E,  // eors r6, r7
      0x4371,  // muls r1, r6
      0x1A1A,  // subs r2, r3, r0
      0x4325,  // orrs r5, r4
      0x43C7,  // mvns r7, r0
      0x1C64,  // adds r4, r4, #1
      0x4150,  // adcs r0, r2
      0x00DB,  // lsls r3, r3, #3
      0x41EE,  // rors r6, r5
      0x4287,  // cmp r7, r0
      0x4199,  // sbcs r1, r3
      0xB2D2,  // uxtb r2, r2
      0x1BF6,  // subs r6, r6, r7
  };
  std::vector<sim::DecodedOp> ops;
  for (const std::uint16_t op : code) ops.push_back(decoded(op));
  const DataFn f(ops, kAllFlags, true);
  ASSERT_EQ(f.cycles, code.size());
  Core core;
  std::mt19937 rng(20270106);
  for (unsigned s = 0; s < 64; ++s) {
    std::uint32_t r[15];
    for (std::uint32_t& x : r) x = value(rng);
    std::vector<std::uint16_t> program = code;
    program.push_back(0xBE00);
    const Registers in = core.start(program, r, static_cast<unsigned>(rng() % 16));
    EXPECT_EQ(core.run(), code.size());
    Registers got = in;
    f.fn(&got);
    got.pc = core.regs().pc;
    ASSERT_EQ(got, core.regs()) << "in:" << text(in) << "\n  core:" << text(core.regs())
                                << "\n  jit: " << text(got);
  }
}

}  // namespace
