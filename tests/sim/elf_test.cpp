// ELF loading: segments by load address, symbols, and a clear error (with nothing loaded) for
// broken files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "machine.h"
#include "workload.h"

namespace {

using simtest::Machine;

// Builds a minimal ARM ELF32 executable: header, program headers, segment bytes.
struct Seg {
  // Written to both the virtual and the physical address field of the program header, so these
  // segments load where they run.
  std::uint32_t paddr;
  // The length goes into both the file size and the memory size, so no segment here has a
  // zero-filled tail.
  std::vector<std::uint8_t> bytes;
};

// All headers come first and the segment bytes follow in order, so with n segments the first byte
// of data sits at 52 + 32 * n. Fields left unset stay zero, which means no section table and
// therefore no symbols. With one segment of eight bytes the file is 52 + 32 + 8 = 92 bytes, the
// size the spoiling cases below rely on.
std::vector<std::uint8_t> make_elf(const std::vector<Seg>& segs) {
  std::vector<std::uint8_t> f(52 + 32 * segs.size());
  // Fields are stored low byte first, to match the little-endian mark in the identification bytes.
  auto put16 = [&](std::size_t o, std::uint32_t v) {
    f[o] = v & 0xFF;
    f[o + 1] = (v >> 8) & 0xFF;
  };
  auto put32 = [&](std::size_t o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[o + i] = (v >> (8 * i)) & 0xFF;
  };
  // The literal is split after \x7F because a hex escape takes every hex digit that follows, and
  // the E of ELF is one. The three bytes after the magic say 32-bit, little-endian, version 1.
  std::memcpy(f.data(),
              "\x7F"
              "ELF\x01\x01\x01",
              7);
  put16(16, 2);   // ET_EXEC
  put16(18, 40);  // EM_ARM
  put32(20, 1);
  // Entry point, with bit 0 set for Thumb.
  put32(24, 0x08000001);
  put32(28, 52);  // phoff
  put16(40, 52);
  put16(42, 32);
  put16(44, static_cast<std::uint32_t>(segs.size()));
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::size_t p = 52 + 32 * i;
    // Taken before the bytes are appended, so it is the file offset where this segment starts: 84
    // for the only segment of a one-segment file.
    const auto off = static_cast<std::uint32_t>(f.size());
    f.insert(f.end(), segs[i].bytes.begin(), segs[i].bytes.end());
    put32(p, 1);  // PT_LOAD
    put32(p + 4, off);
    put32(p + 8, segs[i].paddr);
    put32(p + 12, segs[i].paddr);
    put32(p + 16, static_cast<std::uint32_t>(segs[i].bytes.size()));
    put32(p + 20, static_cast<std::uint32_t>(segs[i].bytes.size()));
  }
  return f;
}

// Eight bytes that all differ, so a shifted or swapped load shows. Read as little-endian words
// they are 0x04030201 and 0x08070605.
const std::vector<std::uint8_t> kWords = {1, 2, 3, 4, 5, 6, 7, 8};

struct BrokenCase {
  const char* what;
  std::function<void(std::vector<std::uint8_t>&)> spoil;  // applied to a good one-segment file
  // Text that must appear somewhere in the error after the file name.
  const char* message;
};

class ElfBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(ElfBroken, NamesFileAndReason) {
  const BrokenCase& c = GetParam();
  std::vector<std::uint8_t> f = make_elf({{0x08000000, kWords}});
  c.spoil(f);
  // Only ElfError is caught. An exception of another type leaves the test body, and gtest reports
  // that as a failure too.
  try {
    sim::parse_elf(f, "broken.elf");
    FAIL() << "accepted";
  } catch (const sim::ElfError& e) {
    const std::string msg = e.what();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(msg.rfind("broken.elf: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

// Single-byte edits hit the low byte of a header field: 4 is the class, 5 the byte order, 16 the
// file type, 18 the machine, and 52 the type of the first program header. The cuts work on the
// 92-byte file: 40 ends inside the ELF header, 60 leaves that header whole but ends before the
// program header does at 84, and 92 - 3 = 89 keeps five of the segment's eight bytes.
INSTANTIATE_TEST_SUITE_P(
    Elf, ElfBroken,
    ::testing::Values(
        BrokenCase{"empty", [](auto& f) { f.clear(); }, "not an ELF file"},
        BrokenCase{"text",
                   [](auto& f) {
                     f.assign({'h', 'e', 'l', 'l', 'o'});
                   },
                   "not an ELF file"},
        BrokenCase{"elf64", [](auto& f) { f[4] = 2; }, "wrong class"},
        BrokenCase{"big_endian", [](auto& f) { f[5] = 2; }, "wrong byte order"},
        BrokenCase{"x86", [](auto& f) { f[18] = 3; }, "wrong machine"},
        BrokenCase{"relocatable", [](auto& f) { f[16] = 1; }, "not an executable"},
        BrokenCase{"header_cut", [](auto& f) { f.resize(40); }, "truncated: ELF header"},
        BrokenCase{"phdrs_cut", [](auto& f) { f.resize(60); }, "truncated: program header table"},
        BrokenCase{"segment_cut", [](auto& f) { f.resize(f.size() - 3); }, "truncated: segment 0"},
        BrokenCase{"nothing_to_load", [](auto& f) { f[52] = 6; }, "no loadable segments"}),
    [](const auto& info) { return std::string(info.param.what); });

struct LoadCase {
  const char* what;
  // Outer list: one entry per ELF file. Inner list: the segments of that file.
  std::vector<std::vector<Seg>> images;
  const char* message;
};

class ElfLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ElfLoad, RejectsAndLoadsNothing) {
  const LoadCase& c = GetParam();
  std::vector<sim::ElfImage> images;
  // Parsing stays outside the try block, so each file must be well formed on its own and the
  // rejection has to come from load_images. The names img0.elf and img1.elf are the ones the
  // expected messages quote.
  for (std::size_t i = 0; i < c.images.size(); ++i)
    images.push_back(sim::parse_elf(make_elf(c.images[i]), "img" + std::to_string(i) + ".elf"));
  sim::Bus bus;
  try {
    sim::load_images(bus, images);
    FAIL() << "accepted";
  } catch (const sim::ElfError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  // Several cases put a valid segment or image before the bad one. Finding flash still erased and
  // SRAM still zero shows that everything is checked before the first byte is written.
  for (std::uint8_t b : bus.flash()) ASSERT_EQ(b, 0xFF) << "flash written";
  for (std::uint8_t b : bus.sram()) ASSERT_EQ(b, 0) << "SRAM written";
}

// Each segment is eight bytes long. At 0x0800FFFC it would end at 0x08010004, four bytes past the
// 64 KB flash, and at 0x20001FFC four bytes past the 8 KB SRAM. The one at 0x07FFFFFC starts below
// flash and ends inside it, so checking the end alone would miss it. In the last case the segments
// share just the byte at 0x20000007.
INSTANTIATE_TEST_SUITE_P(
    Elf, ElfLoad,
    ::testing::Values(LoadCase{"below_flash",
                               {{{0x08000000, kWords}, {0x07FFFFFC, kWords}}},
                               "img0.elf: segment at 0x07FFFFFC"},
                      LoadCase{"past_flash_end", {{{0x0800FFFC, kWords}}}, "outside flash"},
                      LoadCase{"past_sram_end", {{{0x20001FFC, kWords}}}, "outside flash"},
                      LoadCase{
                          "peripheral_space", {{{0x40021000, kWords}}}, "segment at 0x40021000"},
                      LoadCase{"alias_at_zero", {{{0x00000000, kWords}}}, "segment at 0x00000000"},
                      LoadCase{"two_images_overlap",
                               {{{0x08000000, kWords}}, {{0x08000004, kWords}}},
                               "img1.elf: overlaps img0.elf at 0x08000004"},
                      LoadCase{"segments_overlap",
                               {{{0x20000000, kWords}, {0x20000007, kWords}}},
                               "two segments overlap at 0x20000007"}),
    [](const auto& info) { return std::string(info.param.what); });

// The first image ends at 0x08000007 and the second starts at 0x08000008, so an overlap check that
// counted the end address as occupied would wrongly refuse them.
TEST(Elf, AdjacentImagesLoadTogether) {
  sim::Bus bus;
  std::vector<sim::ElfImage> images{
      sim::parse_elf(make_elf({{0x08000000, kWords}}), "a.elf"),
      sim::parse_elf(make_elf({{0x08000008, {9, 9, 9, 9}}, {0x20000000, kWords}}), "b.elf")};
  sim::load_images(bus, images);
  EXPECT_EQ(bus.peek32(0x08000004), 0x08070605u);
  EXPECT_EQ(bus.peek32(0x08000008), 0x09090909u);
  EXPECT_EQ(bus.peek32(0x20000000), 0x04030201u);
  EXPECT_EQ(bus.peek32(0x0800000C), 0xFFFFFFFFu) << "flash stays erased elsewhere";
}

// Sizes are checked before any segment is copied, so a small file cannot ask for gigabytes.
TEST(Elf, SegmentsBiggerThanTheMemoryMapAreRejectedBeforeTheyAreCopied) {
  struct Case {
    std::vector<Seg> segs;
    const char* message;
  };
  // The first segment is 65540 bytes, four more than flash holds. In the second case neither
  // segment exceeds flash size, but 2 * 40960 = 81920 is more than the 65536 + 8192 = 73728 bytes
  // of both memories.
  const Case cases[] = {
      {{{0x08000000, std::vector<std::uint8_t>(64 * 1024 + 4)}}, "segment 0 (65540 bytes)"},
      {{{0x08000000, std::vector<std::uint8_t>(40 * 1024)},
        {0x20000000, std::vector<std::uint8_t>(40 * 1024)}},
       "segment 1 brings the segments to 81920 bytes, more than flash and SRAM hold"},
  };
  for (const Case& c : cases) {
    try {
      sim::parse_elf(make_elf(c.segs), "big.elf");
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const sim::ElfError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("big.elf: ") + c.message), std::string::npos)
          << e.what();
    }
  }
  // Many program headers sharing the same file bytes: refused on the running total.
  std::vector<std::uint8_t> f = make_elf({{0x08000000, std::vector<std::uint8_t>(60 * 1024)}});
  // A separate copy, because inserting a vector's own range into itself is not allowed.
  const std::vector<std::uint8_t> phdr(f.begin() + 52, f.begin() + 84);
  f.insert(f.begin() + 84, phdr.begin(), phdr.end());  // a second header, same segment
  f[44] = 2;
  // Adding to the low byte alone is enough: the offset goes from 84 to 116 without a carry. Both
  // headers then claim the same 61440 bytes, 122880 in total, from a file about half that size.
  for (std::size_t p : {52u, 84u}) f[p + 4] += 32;  // the bytes moved up by one header
  EXPECT_THROW(sim::parse_elf(f, "shared.elf"), sim::ElfError);
}

// Files that are not images: the error names the file and the reason, and an endless or huge
// file is refused without reading it all.
TEST(Elf, FilesThatAreNoImagesAreClearErrors) {
  // The process id keeps test processes running side by side from sharing the file.
  const std::string big = ::testing::TempDir() + "big_" + std::to_string(::getpid()) + ".elf";
  { std::ofstream(big) << "x"; }
  // One byte over the limit of 16777216, the smallest size that must be refused.
  std::filesystem::resize_file(big, sim::kMaxImageFile + 1);  // sparse: costs no disk
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {"/", "/: is a directory"},
      {"/dev/zero", "/dev/zero: file is larger than any image"},
      {big, big + ": file is 16777217 bytes, larger than any image"},
  };
  for (const Case& c : cases) {
    sim::Bus bus;
    try {
      sim::load_elf_files(bus, {c.path});
      // Unlike FAIL, this does not return, so the remaining paths are still tried and the
      // temporary file is removed at the end.
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const sim::ElfError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove(big);
}

TEST(Elf, MissingFileIsAClearError) {
  sim::Bus bus;
  try {
    sim::load_elf_files(bus, {"/nonexistent/x.elf"});
    FAIL();
  } catch (const sim::ElfError& e) {
    EXPECT_STREQ(e.what(), "/nonexistent/x.elf: cannot open file");
  }
}

TEST(Elf, CrossBuiltImageLoadsDataAtItsLoadAddressAndHasSymbols) {
  Machine m("cprog");
  const auto results = m.images[0].symbol("results");
  const auto initialised = m.images[0].symbol("initialised");
  // Both are dereferenced below, so a missing symbol has to end the test here.
  ASSERT_TRUE(results && initialised);
  EXPECT_GE(*results, 0x20000000u);
  // A missing main becomes 0, whose bit 0 is clear, so it fails this check as well.
  EXPECT_EQ(m.images[0].symbol("main").value_or(0) & 1, 1u) << "Thumb function symbols keep bit 0";
  EXPECT_FALSE(m.images[0].symbol("no_such_symbol"));
  // Sizes come from st_size: an array of words, one word, a function's code.
  const auto results_info = m.images[0].symbol_info("results");
  ASSERT_TRUE(results_info);
  EXPECT_EQ(results_info->size, 4u * WORKLOAD_RESULTS);
  EXPECT_FALSE(results_info->function);
  EXPECT_EQ(m.images[0].symbol_info("initialised").value_or(sim::SymbolInfo{}).size, 4u);
  const auto main_info = m.images[0].symbol_info("main");
  ASSERT_TRUE(main_info);
  EXPECT_TRUE(main_info->function);
  EXPECT_GT(main_info->size, 0u);
  // .data is programmed into flash after the code (its load address), not into SRAM.
  EXPECT_NE(m.word(*initialised), 0x1234ABCDu);
  // The variable's initial value is searched for word by word through the 64 KB of flash. This
  // proves that it was loaded there, not at which address.
  bool found = false;
  for (std::uint32_t a = 0x08000000; a < 0x08010000 && !found; a += 4)
    found = m.word(a) == 0x1234ABCDu;
  EXPECT_TRUE(found);
}

}  // namespace
