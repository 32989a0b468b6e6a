// The gate output register: port words, the gate-to-pin map and the order of port writes.
#include <gtest/gtest.h>

#include "fake_board.h"

namespace {

using fake::W;
using Log = std::vector<std::string>;

using fake::kGatePins;

struct Words {
  uint32_t a, b, f;
};

// The BSRR words the wiring asks for: each gate pin set or cleared, nothing else touched.
Words FromWiring(uint32_t out) {
  Words w{0, 0, 0};
  for (int g = 0; g < 32; ++g) {
    const fake::GatePin p = kGatePins[g];
    uint32_t& word = p.port == 'A' ? w.a : p.port == 'B' ? w.b : w.f;
    word |= (out >> g & 1) ? 1u << p.pin : 1u << (16 + p.pin);
  }
  return w;
}

Log Writes(const Words& w) {
  return {W("A.BSRR", w.a), W("B.BSRR", w.b), W("F.BSRR", w.f)};
}

Log Refresh(uint32_t out) {
  fake::Reset();
  OUT_Reg = out;
  OUT_Refrsh();
  EXPECT_EQ(OUT_Reg, out) << "refresh must not change OUT_Reg";
  return fake::timeline;
}

TEST(LogicGates, WorkedPortWords) {
  const struct {
    uint32_t out;
    Words words;
  } cases[] = {
      {0x00000000, {0x99FF0000, 0xFFFF0000, 0x00C30000}},
      {0x00000001, {0x99FE0001, 0xFFFF0000, 0x00C30000}},
      {0x00010000, {0x99FF0000, 0xFFFF0000, 0x00C20001}},
      {0x00020000, {0x19FF8000, 0xFFFF0000, 0x00C30000}},
      {0x00800000, {0x99FF0000, 0xFFFF0000, 0x00C10002}},
      {0x80000000, {0x99FF0000, 0xFF7F0080, 0x00C30000}},
      {0xFFFFFFFF, {0x000099FF, 0x0000FFFF, 0x000000C3}},
      {0xA5A5A5A5, {0x985A01A5, 0x5A5AA5A5, 0x00800043}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refresh(c.out), Writes(c.words)) << "OUT_Reg = 0x" << std::hex << c.out;
  }
}

// Each gate alone sets exactly its own pin and clears the other 31, ports written A, B, F.
TEST(LogicGates, EachSingleGateOnItsOwnPin) {
  for (int g = 0; g < 32; ++g) {
    EXPECT_EQ(Refresh(1u << g), Writes(FromWiring(1u << g))) << "Gate" << g + 1;
  }
}

TEST(LogicGates, MixedPatternsFollowTheWiring) {
  for (uint32_t out :
       {0x5A5A5A5Au, 0x12345678u, 0xFF00FF00u, 0x00FF00FFu, 0x007F8000u, 0xFF807FFFu}) {
    EXPECT_EQ(Refresh(out), Writes(FromWiring(out))) << "OUT_Reg = 0x" << std::hex << out;
  }
}

}  // namespace
