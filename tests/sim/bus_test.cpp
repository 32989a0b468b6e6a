// Memory map: flash read-only, SRAM, the boot alias and its remap, device windows, SRAM fill.
#include <gtest/gtest.h>

#include "machine.h"

namespace {

// A device that records accesses and answers with its offset.
struct Probe : sim::MmioDevice {
  // Entries keep call order, with size, offset and value in decimal: a 2-byte read at offset 0x12
  // logs "r2@18", and a write appends "=value".
  std::vector<std::string> log;
  std::uint32_t read(std::uint32_t off, unsigned size) override {
    log.push_back("r" + std::to_string(size) + "@" + std::to_string(off));
    // The answer depends on the offset, so a window that passed the wrong base would show up in
    // the value read.
    return 0xA000 + off;
  }
  void write(std::uint32_t off, std::uint32_t v, unsigned size) override {
    log.push_back("w" + std::to_string(size) + "@" + std::to_string(off) + "=" + std::to_string(v));
  }
};

// One row of the table: `what` becomes the test name's suffix, so it must be unique and hold only
// letters, digits and underscores.
struct Access {
  const char* what;
  std::uint32_t addr;
  bool sram_at_zero;
  // Applies to every width tried: 32, 16 and 8 bits for reads, 32 and 8 for writes.
  bool readable, writable;
};

class CpuBus : public ::testing::TestWithParam<Access> {};

TEST_P(CpuBus, MappedOrFaults) {
  const Access& a = GetParam();
  sim::Bus bus;
  Probe probe;
  // The window ends at 0x400213FF, which makes 0x40021400 the first address past it.
  bus.map_device(0x40021000, 0x400, &probe);
  bus.set_sram_at_zero(a.sram_at_zero);
  std::uint32_t v = 0;
  EXPECT_EQ(bus.read32(a.addr, v), a.readable);
  EXPECT_EQ(bus.read16(a.addr, v), a.readable);
  EXPECT_EQ(bus.read8(a.addr, v), a.readable);
  EXPECT_EQ(bus.write32(a.addr, 0x11223344), a.writable);
  EXPECT_EQ(bus.write8(a.addr, 0x55), a.writable);
}

// The rows sit on the edges of 64 KiB of flash and 8 KiB of SRAM. With SRAM at zero, 0x2000 must
// fault even though the flash alias would cover it: the two never mix.
INSTANTIATE_TEST_SUITE_P(
    Cpu, CpuBus,
    ::testing::Values(Access{"flash_first", 0x08000000, false, true, false},
                      Access{"flash_last_word", 0x0800FFFC, false, true, false},
                      Access{"past_flash", 0x08010000, false, false, false},
                      Access{"sram_first", 0x20000000, false, true, true},
                      Access{"sram_last_word", 0x20001FFC, false, true, true},
                      Access{"past_sram", 0x20002000, false, false, false},
                      Access{"alias_flash", 0x00000100, false, true, false},
                      Access{"alias_flash_end", 0x0000FFFC, false, true, false},
                      Access{"alias_sram", 0x00000100, true, true, true},
                      Access{"alias_beyond_sram", 0x00002000, true, false, false},
                      Access{"device", 0x40021000, false, true, true},
                      Access{"gap_after_device", 0x40021400, false, false, false},
                      Access{"unmapped_peripheral", 0x40005000, false, false, false},
                      Access{"system_space_without_core", 0xE000E010, false, false, false},
                      Access{"top", 0xFFFFFFFC, false, false, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CpuBusAlias, FollowsTheRemapBothWays) {
  sim::Bus bus;
  // Little-endian order makes 1, 2, 3, 4 read back as 0x04030201.
  const std::uint8_t f[4] = {1, 2, 3, 4}, s[4] = {9, 8, 7, 6};
  bus.load(0x08000010, f);
  bus.load(0x20000010, s);
  std::uint32_t v = 0;
  ASSERT_TRUE(bus.read32(0x10, v));
  EXPECT_EQ(v, 0x04030201u);
  bus.set_sram_at_zero(true);
  ASSERT_TRUE(bus.read32(0x10, v));
  EXPECT_EQ(v, 0x06070809u);
  ASSERT_TRUE(bus.write32(0x10, 0xCAFEF00D));
  EXPECT_EQ(bus.peek32(0x20000010), 0xCAFEF00Du) << "the alias is the SRAM itself";
  std::uint16_t op = 0;
  EXPECT_TRUE(bus.fetch16(0x10, op));
  EXPECT_EQ(op, 0xF00D);
}

TEST(CpuBusAlias, ExceptionVectorsComeFromRemappedSram) {
  // Flash vectors send PendSV to a BKPT #1; the SRAM copy sends it to BKPT #2.
  simtest::Machine m;
  // BKPT #1 sits at 0x08000100, BKPT #2 at 0x08000102 and a branch to itself at 0x08000104, where
  // the thread waits. Vectors carry the Thumb bit, hence 0x08000105 for reset.
  const std::uint16_t code[4] = {0xBE01, 0xBE02, 0xE7FE, 0xE7FE};  // at 0x08000100
  std::uint32_t vec[16] = {0x20001000, 0x08000105};
  vec[14] = 0x08000101;
  m.bus.load(0x08000000, {reinterpret_cast<const std::uint8_t*>(vec), sizeof vec});
  m.bus.load(0x08000100, {reinterpret_cast<const std::uint8_t*>(code), sizeof code});
  // Only entry 14, PendSV, differs between the two tables, so the BKPT number tells which one was
  // read.
  vec[14] = 0x08000103;
  m.bus.load(0x20000000, {reinterpret_cast<const std::uint8_t*>(vec), sizeof vec});
  m.chip.reset();
  m.bus.set_sram_at_zero(true);
  m.cpu.set_pending(sim::kExcPendSv);
  m.run(100);
  ASSERT_EQ(m.cpu.stop(), sim::Stop::bkpt);
  EXPECT_EQ(m.cpu.stop_event().message, "BKPT #2");
}

TEST(CpuBusDevice, WindowsGetOffsetsAndSizesAndMayNotOverlap) {
  sim::Bus bus;
  Probe probe;
  bus.map_device(0x48000400, 0x400, &probe);
  std::uint32_t v = 0;
  ASSERT_TRUE(bus.read16(0x48000412, v));
  EXPECT_EQ(v, 0xA012u);
  // The value has more than 8 bits on purpose: the device gets it unmasked, logged as 511.
  ASSERT_TRUE(bus.write8(0x48000418, 0x1FF));
  EXPECT_EQ(bus.peek32(0x48000410), 0xA010u) << "device peeks go through read()";
  EXPECT_EQ(probe.log, (std::vector<std::string>{"r2@18", "w1@24=511", "r4@16"}));
  // These overlap, in turn, the probe's own window, SRAM and the boot alias at zero.
  EXPECT_THROW(bus.map_device(0x48000600, 0x400, &probe), std::invalid_argument);
  EXPECT_THROW(bus.map_device(0x20001000, 0x100, &probe), std::invalid_argument);
  EXPECT_THROW(bus.map_device(0x0000F000, 0x100, &probe), std::invalid_argument);
  // The refused mapping at 0x48000600 would have reached this address, so it also shows that
  // nothing of it was kept.
  EXPECT_FALSE(bus.peek32(0x48000800)) << "unmapped";
  EXPECT_FALSE(bus.peek32(0x20000002)) << "unaligned";
}

TEST(CpuBusFill, SeededGarbageIsRepeatableAndDiffersBySeed) {
  sim::Bus a, b, c;
  a.fill_sram(7);
  b.fill_sram(7);
  c.fill_sram(8);
  EXPECT_TRUE(std::equal(a.sram().begin(), a.sram().end(), b.sram().begin()));
  EXPECT_FALSE(std::equal(a.sram().begin(), a.sram().end(), c.sram().begin()));
  // Random bytes would give about 8192 / 256 = 32 zeros, so the limit leaves wide room.
  const auto zeros = std::count(a.sram().begin(), a.sram().end(), 0);
  EXPECT_LT(zeros, 200) << "looks random, not cleared";
  // Four bytes from 0x20001FFE run two past the end of SRAM.
  EXPECT_THROW(a.load(0x20001FFE, std::vector<std::uint8_t>(4, 0)), sim::BusError);
}

}  // namespace
