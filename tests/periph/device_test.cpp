// The register-device base on a toy device: generic write rules per byte lane, reports with
// absolute addresses, the clock gate and the hook order.
#include "periph/device.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "soc/scheduler.h"

namespace sim::test {
namespace {

// Each enumerator is the index of its register in kToyRegs, so the two lists must keep the same
// order.
enum : int { kCtrl, kFlags, kStatus, kAct, kRo };

// The masks overlap on purpose: in FLAGS bits 0 and 1 clear on a written 0 while bits 2 and 8 are
// plain, and in STATUS the upper nibble clears on a written 1 while the lower is plain.
constexpr std::array<Reg, 5> kToyRegs{{
    {.offset = 0x00, .name = "CTRL", .reset = 0x0000'1234, .bits = 0x00FF'FFFF},
    {.offset = 0x04, .name = "FLAGS", .reset = 0x0000'0107, .bits = 0x0000'0107, .rc_w0 = 0x3},
    {.offset = 0x08, .name = "STATUS", .reset = 0x0F0F, .bits = 0x0F0F, .rc_w1 = 0x0F00},
    {.offset = 0x0C, .name = "ACT", .reset = 0, .bits = 0xFF, .write_only = 0x0F},
    {.offset = 0x10, .name = "RO", .reset = 0xAB, .bits = 0xFF, .read_only = 0xFF},
}};

class Toy final : public RegisterDevice {
 public:
  explicit Toy(const Reporter& report) : RegisterDevice(kToyRegs, report) {}
  using RegisterDevice::value;

  std::vector<std::string> calls;  // hook calls in order
  bool veto = false;

 private:
  // Logs the call and passes the stored value through, so the read tests see the base's own
  // result.
  std::uint32_t on_read(int idx, std::uint32_t stored) override {
    calls.push_back("read " + std::string(reg(idx).name));
    return stored;
  }
  // Returning false drops the write before the base checks or stores it, and on_write does not
  // follow.
  bool before_write(int idx, std::uint32_t) override {
    calls.push_back("before " + std::string(reg(idx).name));
    return !veto;
  }
  // Logs the word as written, not as stored: 0x3 to ACT gives "after ACT 3" although those bits
  // are write-only.
  void on_write(int idx, std::uint32_t, const RegWrite& w) override {
    calls.push_back("after " + std::string(reg(idx).name) + " " + std::to_string(w.word));
  }
};

class Device : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kBase = 0x4000'8000;
  Device() {
    report.set_sink([this](const AccessProblem& p) { problems.push_back(p); });
    // The gate follows later changes of enable, which is how a test switches the clock off after
    // placement.
    toy.place("TOY", kBase, 0x400, ClockGate(enable, 1u << 3));
  }
  // Declaration order matters: report is built from sched, and toy from report.
  Scheduler sched;
  Reporter report{sched};
  std::uint32_t enable = 1u << 3;
  Toy toy{report};
  std::vector<AccessProblem> problems;
};

// Each write starts from the reset values; lanes not written must change nothing, whatever
// the access mode of the bits in them.
TEST_F(Device, WriteRulesPerLane) {
  struct Case {
    const char* what;
    int idx;
    std::uint32_t offset, value;
    unsigned size;
    std::uint32_t stored;
    const char* report;  // fragment of the one expected report, or nullptr
  };
  // In the ~FLAG row bit 0 gets a 0 and clears while the others get 1, so 0x107 becomes 0x106; its
  // ones in reserved bits bring no report, unlike in CTRL. The zero byte to lane 1 of FLAGS clears
  // plain bit 8 but must not reach bits 0 and 1, giving 0x007. In STATUS, 0x030F clears bits 8 and
  // 9 and leaves 0x0C0F; the byte write must not write the stored ones of lane 1 back, as that
  // would clear them.
  const Case cases[] = {
      {"word", kCtrl, 0x00, 0x00AB'CDEF, 4, 0x00AB'CDEF, nullptr},
      {"byte lane 1", kCtrl, 0x01, 0x77, 1, 0x0000'7734, nullptr},
      {"upper half", kCtrl, 0x02, 0x0056, 2, 0x0056'1234, nullptr},
      {"reserved bits", kCtrl, 0x00, 0xFF00'0001, 4, 0x0000'0001,
       "CTRL: write of 1 to reserved or unmodelled bits 0xFF000000"},
      {"rc_w0 idiom ~FLAG", kFlags, 0x00 + 4, ~1u, 4, 0x0000'0106, nullptr},
      {"rc_w0 other lane", kFlags, 0x01 + 4, 0x00, 1, 0x0000'0007, nullptr},
      {"rc_w1 clears on 1", kStatus, 0x08, 0x030F, 4, 0x0C0F, nullptr},
      {"rc_w1 other lane", kStatus, 0x08, 0x0F, 1, 0x0F0F, nullptr},
      {"write-only never stored", kAct, 0x0C, 0xFF, 4, 0xF0, nullptr},
      {"read-only register", kRo, 0x10, 0x00, 4, 0xAB, "write to read-only register RO"},
  };
  for (const Case& c : cases) {
    toy.reset();
    problems.clear();
    toy.write(c.offset, c.value, c.size);
    EXPECT_EQ(toy.value(c.idx), c.stored) << c.what;
    // Fatal on a mismatch, because problems[0] is read next.
    ASSERT_EQ(problems.size(), c.report ? 1u : 0u) << c.what;
    if (c.report) {
      // The whole text is compared, so rewording a message in the base fails here.
      EXPECT_EQ(problems[0].what, c.report) << c.what;
      EXPECT_EQ(problems[0].address, kBase + c.offset) << c.what;
      EXPECT_STREQ(problems[0].peripheral, "TOY");
    }
  }
}

TEST_F(Device, ReadLanesAndWriteOnlyBits) {
  // Lanes are little-endian and results are right-aligned: offset 1 of 0x11223344 reads 0x33.
  toy.value(kCtrl) = 0x1122'3344;
  toy.value(kAct) = 0xFF;  // as a model might leave it: write-only bits still read 0
  EXPECT_EQ(toy.read(0x00, 4), 0x1122'3344u);
  EXPECT_EQ(toy.read(0x01, 1), 0x33u);
  EXPECT_EQ(toy.read(0x03, 1), 0x11u);
  EXPECT_EQ(toy.read(0x02, 2), 0x1122u);
  EXPECT_EQ(toy.read(0x0C, 4), 0xF0u);
  EXPECT_TRUE(problems.empty());
}

TEST_F(Device, UnknownOffsetsAndTheClockGateReportAbsoluteAddresses) {
  struct Case {
    bool clock_on, write;
    std::uint32_t offset;
    const char* what;
  };
  // Offset 0x15 lies past the last register and 0x3FC still inside the 0x400 window. Offset 0x01
  // checks that the report carries the byte's own address, 0x40008001, not that of CTRL.
  const Case cases[] = {
      {true, false, 0x15, "read of unknown register offset"},
      {true, true, 0x3FC, "write to unknown register offset"},
      {false, false, 0x01, "read while the peripheral clock is off (reads 0)"},
      {false, true, 0x00, "write while the peripheral clock is off (lost)"},
  };
  for (const Case& c : cases) {
    // Both values differ from the initial enable word in other bits too, so the result must hang
    // on bit 3 alone.
    enable = c.clock_on ? 0xFF : ~(1u << 3);
    problems.clear();
    toy.calls.clear();
    if (c.write)
      toy.write(c.offset, 0x55, 1);
    else
      EXPECT_EQ(toy.read(c.offset, 1), 0u) << c.what;
    ASSERT_EQ(problems.size(), 1u) << c.what;
    EXPECT_EQ(problems[0].what, c.what);
    EXPECT_EQ(problems[0].address, kBase + c.offset) << c.what;
    EXPECT_EQ(problems[0].write, c.write) << c.what;
    EXPECT_TRUE(toy.calls.empty()) << c.what << ": no hook runs";
  }
  // Had the byte 0x55 been stored, CTRL would read 0x1255.
  EXPECT_EQ(toy.value(kCtrl), 0x1234u) << "the unclocked write was lost";

  // A device placed without a gate is always clocked.
  Toy ungated{report};
  // The last row left bit 3 of enable clear, so this read succeeds without help from the toy's
  // clock.
  ungated.place("CORE", 0xE000'E000, 0x100);
  problems.clear();
  EXPECT_EQ(ungated.read(0x00, 4), 0x1234u);
  EXPECT_TRUE(problems.empty());
}

TEST_F(Device, HooksRunAroundTheStoreAndMayDropAWrite) {
  toy.write(0x10, 0x01, 4);  // read-only: the generic rule reports, the model still sees it
  toy.write(0x0C, 0x3, 4);
  (void)toy.read(0x04, 4);
  EXPECT_EQ(toy.calls, (std::vector<std::string>{"before RO", "after RO 1", "before ACT",
                                                 "after ACT 3", "read FLAGS"}));
  toy.veto = true;
  problems.clear();
  toy.calls.clear();
  // Without the veto this word would report reserved bits 24 to 31 and set CTRL to 0, so both
  // checks below depend on the drop.
  toy.write(0x00, 0xFF00'0000, 4);
  EXPECT_EQ(toy.value(kCtrl), 0x1234u);
  EXPECT_TRUE(problems.empty()) << "a dropped write is not checked further";
  EXPECT_EQ(toy.calls, (std::vector<std::string>{"before CTRL"}));
}

}  // namespace
}  // namespace sim::test
