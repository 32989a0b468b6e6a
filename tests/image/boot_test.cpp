// The boot path executed on an independent ARM emulator (Unicorn): the starter run from
// the board image up to the firmware's Reset_Handler, then Reset_Handler up to main, with
// every memory write recorded and SRAM filled with garbage beforehand.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "images.h"

namespace {

constexpr uint32_t kRccApb2enr = 0x40021018;
constexpr uint32_t kSyscfgCfgr1 = 0x40010000;
constexpr uint8_t kGarbage = 0xA5;

struct Write {
  uint32_t addr;
  int size;
  uint32_t value;
};

// A Cortex-M0 with the board image in flash, SRAM and the two peripheral pages the starter
// may touch, all as plain memory.
class Machine {
 public:
  explicit Machine(const std::vector<uint8_t>& board) {
    ok_ = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) ==
          UC_ERR_OK;
    if (!ok_) return;
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
    std::vector<uint8_t> flash(0x10000, 0xFF);
    std::copy_n(board.begin(), std::min(board.size(), flash.size()), flash.begin());
    std::vector<uint8_t> sram(0x2000, kGarbage);
    ok_ = uc_mem_map(uc_, 0x08000000, flash.size(), UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK &&
          uc_mem_write(uc_, 0x08000000, flash.data(), flash.size()) == UC_ERR_OK &&
          uc_mem_map(uc_, kSramBase, sram.size(), UC_PROT_ALL) == UC_ERR_OK &&
          uc_mem_write(uc_, kSramBase, sram.data(), sram.size()) == UC_ERR_OK &&
          uc_mem_map(uc_, 0x40010000, 0x1000, UC_PROT_READ | UC_PROT_WRITE) == UC_ERR_OK &&
          uc_mem_map(uc_, 0x40021000, 0x1000, UC_PROT_READ | UC_PROT_WRITE) == UC_ERR_OK &&
          uc_hook_add(uc_, &hook_, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_write), this, 1,
                      0) == UC_ERR_OK;
  }
  ~Machine() {
    if (uc_) uc_close(uc_);
  }
  bool ok() const { return ok_; }

  // Runs from `entry` (a Thumb address) with stack pointer `sp` until PC reaches `until`.
  uc_err run(uint32_t entry, uint32_t sp, uint32_t until) {
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    return uc_emu_start(uc_, entry | 1, until & ~1u, 0, 100000);
  }
  uint32_t reg(int id) {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
  }
  uint32_t word(uint32_t addr) {
    uint32_t v = 0;
    uc_mem_read(uc_, addr, &v, 4);
    return v;
  }
  std::vector<uint8_t> bytes(uint32_t addr, size_t n) {
    std::vector<uint8_t> v(n);
    uc_mem_read(uc_, addr, v.data(), n);
    return v;
  }
  std::vector<Write> writes;

 private:
  static void on_write(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t value,
                       void* self) {
    static_cast<Machine*>(self)->writes.push_back(
        {static_cast<uint32_t>(addr), size, static_cast<uint32_t>(value)});
  }
  uc_engine* uc_ = nullptr;
  uc_hook hook_{};
  bool ok_ = false;
};

TEST(Boot, StarterCopiesTheVectorsMapsSramAndEntersTheImage) {
  const std::vector<uint8_t> board = build_file("board.bin");
  ASSERT_GT(board.size(), 0x4000u + 192);
  Machine m(board);
  ASSERT_TRUE(m.ok());
  const Elf32& starter = starter_elf();
  const uint32_t image_reset = address_of(firmware_elf(), "Reset_Handler");
  ASSERT_EQ(m.run(starter.entry(), *starter.word_at(0x08000000), image_reset), UC_ERR_OK);

  EXPECT_EQ(m.reg(UC_ARM_REG_PC), image_reset & ~1u) << "did not reach the image's reset";
  EXPECT_EQ(m.reg(UC_ARM_REG_SP), kSramEnd) << "stack pointer not from the image's word 0";
  const std::vector<uint8_t> copy = m.bytes(kSramBase, 192);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), board.begin() + 0x4000));
  EXPECT_EQ(m.word(kRccApb2enr) & 1, 1u) << "SYSCFG clock off";
  EXPECT_EQ(m.word(kSyscfgCfgr1) & 3, 3u) << "SRAM not mapped at 0";

  // It touches nothing else: one clock enable, 48 vector words, one remap.
  ASSERT_EQ(m.writes.size(), 50u);
  EXPECT_EQ(m.writes.front().addr, kRccApb2enr);
  for (size_t i = 1; i <= 48; ++i) {
    EXPECT_EQ(m.writes[i].addr, kSramBase + 4 * (i - 1));
    EXPECT_EQ(m.writes[i].size, 4);
  }
  EXPECT_EQ(m.writes.back().addr, kSyscfgCfgr1);
}

TEST(Boot, ResetHandlerSetsUpDataAndZeroesBssBeforeMain) {
  const std::vector<uint8_t> board = build_file("board.bin");
  ASSERT_GT(board.size(), 0x4000u + 192);
  Machine m(board);
  ASSERT_TRUE(m.ok());
  const Elf32& elf = firmware_elf();
  const uint32_t reset = address_of(elf, "Reset_Handler");
  // Entered with a stack pointer other than _estack: the handler loads its own.
  ASSERT_EQ(m.run(reset, 0x20001000, address_of(elf, "main")), UC_ERR_OK);

  EXPECT_EQ(m.reg(UC_ARM_REG_SP), kSramEnd);
  EXPECT_EQ(m.word(address_of(elf, "SystemCoreClock")), 8000000u);
  const uint32_t sdata = address_of(elf, "_sdata"), edata = address_of(elf, "_edata");
  const uint32_t sidata = address_of(elf, "_sidata");
  for (uint32_t a = sdata; a < edata; a += 4) {
    EXPECT_EQ(m.word(a), elf.load_word(sidata + (a - sdata))) << std::hex << a;
  }
  const uint32_t sbss = address_of(elf, "_sbss"), ebss = address_of(elf, "_ebss");
  ASSERT_GT(ebss, sbss);
  const std::vector<uint8_t> bss = m.bytes(sbss, ebss - sbss);
  EXPECT_TRUE(std::all_of(bss.begin(), bss.end(), [](uint8_t b) { return b == 0; }));
  const std::vector<uint8_t> reserved = m.bytes(kSramBase, kImageRam - kSramBase);
  EXPECT_TRUE(std::all_of(reserved.begin(), reserved.end(), [](uint8_t b) {
    return b == kGarbage;
  })) << "the image wrote into the starter's vector copy";
  for (const Write& w : m.writes) {
    EXPECT_TRUE(w.addr >= kImageRam && w.addr < kSramEnd) << "write to " << std::hex << w.addr;
  }
}

}  // namespace
