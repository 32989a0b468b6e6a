// The linked images read back: vector table, weak aliases, memory layout, initial data,
// flash ranges, entry points and the combined board image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "images.h"

namespace {

// Entry of each of the 48 words; null where the word must be 0.
// clang-format off
constexpr std::array<const char*, 48> kVectors = {
    "_estack",                          //  0
    "Reset_Handler",                    //  1
    "NMI_Handler",                      //  2
    "HardFault_Handler",                //  3
    nullptr,                            //  4
    nullptr,                            //  5
    nullptr,                            //  6
    nullptr,                            //  7
    nullptr,                            //  8
    nullptr,                            //  9
    nullptr,                            // 10
    "SVC_Handler",                      // 11
    nullptr,                            // 12
    nullptr,                            // 13
    "PendSV_Handler",                   // 14
    "SysTick_Handler",                  // 15
    "WWDG_IRQHandler",                  // 16, interrupt 0
    nullptr,                            // 17, interrupt 1
    "RTC_IRQHandler",                   // 18, interrupt 2
    "FLASH_IRQHandler",                 // 19, interrupt 3
    "RCC_IRQHandler",                   // 20, interrupt 4
    "EXTI0_1_IRQHandler",               // 21, interrupt 5
    "EXTI2_3_IRQHandler",               // 22, interrupt 6
    "EXTI4_15_IRQHandler",              // 23, interrupt 7
    nullptr,                            // 24, interrupt 8
    "DMA1_Channel1_IRQHandler",         // 25, interrupt 9
    "DMA1_Channel2_3_IRQHandler",       // 26, interrupt 10
    "DMA1_Channel4_5_IRQHandler",       // 27, interrupt 11
    "ADC1_IRQHandler",                  // 28, interrupt 12
    "TIM1_BRK_UP_TRG_COM_IRQHandler",   // 29, interrupt 13
    "TIM1_CC_IRQHandler",               // 30, interrupt 14
    nullptr,                            // 31, interrupt 15
    "TIM3_IRQHandler",                  // 32, interrupt 16
    "TIM6_IRQHandler",                  // 33, interrupt 17
    nullptr,                            // 34, interrupt 18
    "TIM14_IRQHandler",                 // 35, interrupt 19
    "TIM15_IRQHandler",                 // 36, interrupt 20
    "TIM16_IRQHandler",                 // 37, interrupt 21
    "TIM17_IRQHandler",                 // 38, interrupt 22
    "I2C1_IRQHandler",                  // 39, interrupt 23
    "I2C2_IRQHandler",                  // 40, interrupt 24
    "SPI1_IRQHandler",                  // 41, interrupt 25
    "SPI2_IRQHandler",                  // 42, interrupt 26
    "USART1_IRQHandler",                // 43, interrupt 27
    "USART2_IRQHandler",                // 44, interrupt 28
    nullptr,                            // 45, interrupt 29
    nullptr,                            // 46, interrupt 30
    nullptr,                            // 47, interrupt 31
};
// clang-format on

bool in_range(uint32_t addr, uint32_t size, uint32_t begin, uint32_t end) {
  // The range is half-open: 4 bytes at 0x0800FFFC fit below an end of 0x08010000, 8 bytes do not.
  // The 64-bit sum keeps a large size from wrapping round to a small address.
  return addr >= begin && uint64_t{addr} + size <= end;
}

// Checks the table's place and size through its symbol, then each word against the symbol named in
// kVectors. The size of 192 bytes is 48 words of 4.
TEST(Firmware, VectorTableWordByWord) {
  const Elf32& elf = firmware_elf();
  const ElfSymbol* table = elf.symbol("g_pfnVectors");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->value, kImageBase);
  EXPECT_EQ(table->size, 192u);
  EXPECT_EQ(address_of(elf, "_estack"), kSramEnd);
  for (uint32_t n = 0; n < kVectors.size(); ++n) {
    SCOPED_TRACE("vector word " + std::to_string(n));
    // Word n sits at kImageBase + 4 * n, so word 16, the first interrupt, is read at 0x08004040.
    const std::optional<uint32_t> word = elf.word_at(kImageBase + 4 * n);
    ASSERT_TRUE(word.has_value());
    if (kVectors[n] == nullptr) {
      EXPECT_EQ(*word, 0u);
      continue;
    }
    // An ARM ELF function symbol carries the Thumb bit in its value, so table word and symbol
    // compare directly, with no masking.
    EXPECT_EQ(*word, address_of(elf, kVectors[n])) << kVectors[n];
    // Word 0 is the initial stack pointer, not a code address, so it has no Thumb bit to check.
    if (n > 0) {
      EXPECT_EQ(*word & 1, 1u) << kVectors[n] << " without the Thumb bit";
    }
  }
}

TEST(Firmware, UnhandledInterruptsAreWeakAliasesOfDefaultHandler) {
  const Elf32& elf = firmware_elf();
  const uint32_t fallback = address_of(elf, "Default_Handler");
  // Starts at 2 because word 0 is the stack pointer and word 1 the reset entry, neither of which
  // falls back to Default_Handler.
  for (uint32_t n = 2; n < kVectors.size(); ++n) {
    if (kVectors[n] == nullptr) continue;
    const std::string name = kVectors[n];
    const ElfSymbol* sym = elf.symbol(name);
    ASSERT_NE(sym, nullptr) << name;
    // The exceptions and the two used interrupts have their own handlers.
    const bool own = n < 16 || name == "TIM6_IRQHandler" || name == "USART1_IRQHandler";
    if (own) {
      // Binding 1 is global: a strong definition has taken the place of the weak alias. The
      // address is compared too, since a global symbol could still point at the fallback.
      EXPECT_EQ(sym->bind, 1) << name << " is not the handlers' own definition";
      EXPECT_NE(sym->value, fallback) << name;
    } else {
      // Binding 2 is weak. Defining a real handler for another interrupt makes this branch fail
      // until its name is added to `own`.
      EXPECT_EQ(sym->bind, 2) << name << " is not weak";
      EXPECT_EQ(sym->value, fallback) << name;
    }
  }
}

TEST(Firmware, HooksAreTheFirmwaresNotTheEmptyDefaults) {
  // Unused code is dropped at link time, so a surviving weak default means a caller got it.
  const Elf32& elf = firmware_elf();
  for (const char* name : {"HAL_MspInit", "HAL_TIM_Base_MspInit", "HAL_UART_MspInit",
                           "HAL_TIM_PeriodElapsedCallback", "HAL_UART_RxCpltCallback"}) {
    const ElfSymbol* sym = elf.symbol(name);
    // A hook that is absent altogether passes, because then no linked code calls it. What fails is
    // a definition that is still weak.
    EXPECT_TRUE(sym == nullptr || sym->bind != 2) << name << ": the empty default is linked";
  }
}

TEST(Firmware, MemoryLayout) {
  const Elf32& elf = firmware_elf();
  const ElfSection* vectors = elf.section(".isr_vector");
  const ElfSection* data = elf.section(".data");
  ASSERT_NE(vectors, nullptr);
  ASSERT_NE(data, nullptr);
  // Besides these two fixed start addresses, the loop below holds each allocated, non-empty
  // section to the image's own share of flash or SRAM.
  EXPECT_EQ(vectors->addr, kImageBase);
  EXPECT_EQ(data->addr, kImageRam);
  for (const ElfSection& s : elf.sections()) {
    if (!s.allocated() || s.size == 0) continue;
    SCOPED_TRACE(s.name);
    // Flash lies below kSramBase, so the run address alone tells the two memories apart. The
    // section .data counts as SRAM here; its initial values in flash are checked separately
    // through _sidata.
    if (s.addr >= kSramBase) {
      EXPECT_TRUE(in_range(s.addr, s.size, kImageRam, kSramEnd))
          << "SRAM below 0x200000C0 belongs to the starter's vector copy";
    } else {
      EXPECT_TRUE(in_range(s.addr, s.size, kImageBase, kFlashEnd));
    }
  }
  // Initial values of .data follow the code in the image's flash.
  const uint32_t sidata = address_of(elf, "_sidata");
  EXPECT_TRUE(in_range(sidata, data->size, kImageBase, kFlashEnd));
  // The start-up code copies between these symbols, so they must match the section exactly or
  // variables would be missed or overrun.
  EXPECT_EQ(address_of(elf, "_sdata"), data->addr);
  EXPECT_EQ(address_of(elf, "_edata"), data->addr + data->size);
  const uint32_t ebss = address_of(elf, "_ebss");
  EXPECT_LE(address_of(elf, "_sbss"), ebss);
  // The two reserves add up to 0x600 bytes, so _ebss may be at most 0x20001A00.
  EXPECT_LE(ebss + 0x200 + 0x400, kSramEnd) << "heap and stack minimum no longer fit";
}

TEST(Firmware, SystemCoreClockStartsAt8MHz) {
  const Elf32& elf = firmware_elf();
  const uint32_t var = address_of(elf, "SystemCoreClock");
  const uint32_t sdata = address_of(elf, "_sdata");
  // Has to hold before the subtraction below: only inside .data does the variable's offset from
  // _sdata also locate its initial value after _sidata.
  ASSERT_TRUE(in_range(var, 4, sdata, address_of(elf, "_edata"))) << "not initialised data";
  // The value Reset_Handler copies: in the load image at _sidata + offset.
  const std::optional<uint32_t> initial = elf.load_word(address_of(elf, "_sidata") + (var - sdata));
  // load_word searches the segments by physical address; word_at would search the sections by run
  // address instead.
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(*initial, 8000000u);
}

TEST(Firmware, UsesNoHeap) {
  const Elf32& elf = firmware_elf();
  for (const char* name : {"malloc", "_malloc_r", "free", "_sbrk", "_sbrk_r", "__cxa_atexit"}) {
    // The lookup skips undefined symbols, so null means that the image holds no definition of the
    // function.
    EXPECT_EQ(elf.symbol(name), nullptr) << name << " is linked in";
  }
}

TEST(Firmware, EntryIsResetHandler) {
  const Elf32& elf = firmware_elf();
  EXPECT_EQ(elf.entry(), address_of(elf, "Reset_Handler"));
  EXPECT_EQ(elf.entry() & 1, 1u);
  // Vector word 1 must equal the ELF entry, so a debugger that starts at the entry and a reset
  // through the table reach the same code. An empty optional compares unequal, so an unreadable
  // word fails as well.
  EXPECT_EQ(elf.word_at(kImageBase + 4), elf.entry());
}

TEST(Starter, SitsInTheFirst16KiBAndEntersAtItsReset) {
  const Elf32& elf = starter_elf();
  // Makes the test fail when the loop has checked nothing, as with an ELF that has no allocated
  // sections.
  bool any = false;
  for (const ElfSection& s : elf.sections()) {
    if (!s.allocated() || s.size == 0) continue;
    any = true;
    EXPECT_TRUE(in_range(s.addr, s.size, 0x08000000, kImageBase)) << s.name;
  }
  EXPECT_TRUE(any);
  // The processor takes its first stack pointer from word 0 and its first program counter from
  // word 1, so both are checked where the flash begins.
  EXPECT_EQ(elf.word_at(0x08000000), kSramEnd) << "initial stack pointer";
  EXPECT_EQ(elf.word_at(0x08000004), elf.entry()) << "reset vector";
  EXPECT_EQ(elf.entry() & 1, 1u);
  EXPECT_EQ(elf.entry(), address_of(elf, "Starter_Reset"));
}

// Source-level debugging needs the line table and the types (p OUT_Reg, list, next); they sit in
// sections that are not loaded, so flash holds the same bytes with them as without.
TEST(Images, CarryDebugInformationOutsideFlash) {
  // Allocated sections take up target memory, so each debug section must be present and non-empty,
  // yet lack that flag.
  for (const Elf32* elf : {&starter_elf(), &firmware_elf()}) {
    for (const char* name : {".debug_info", ".debug_line", ".debug_abbrev"}) {
      const ElfSection* s = elf->section(name);
      ASSERT_NE(s, nullptr) << name << " missing";
      EXPECT_GT(s->size, 0u) << name;
      EXPECT_FALSE(s->allocated()) << name << " would take flash";
    }
  }
}

TEST(Board, ImageIsStarterThenFFGapThenFirmware) {
  uint32_t starter_base = 0;
  const std::vector<uint8_t> starter = starter_elf().load_image(starter_base);
  const std::vector<uint8_t> firmware = build_file("firmware.bin");
  const std::vector<uint8_t> board = build_file("board.bin");
  // These are assertions because the iterator arithmetic below depends on them: with the size
  // known, board.begin() + 0x4000 is a valid position. The offset 0x4000 is kImageBase minus the
  // flash start at 0x08000000.
  ASSERT_EQ(starter_base, 0x08000000u);
  ASSERT_FALSE(starter.empty());
  ASSERT_FALSE(firmware.empty());
  ASSERT_EQ(board.size(), 0x4000 + firmware.size());
  EXPECT_TRUE(std::equal(starter.begin(), starter.end(), board.begin()));
  // The gap runs from the starter's last byte to the firmware. A starter of 0x120 bytes, for
  // example, would leave 0x3EE0 bytes of 0xFF.
  EXPECT_TRUE(std::all_of(board.begin() + starter.size(), board.begin() + 0x4000,
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), board.begin() + 0x4000));
  uint32_t firmware_base = 0;
  // Rebuilds the flat binary from the ELF's segments, which ties firmware.bin to the ELF the other
  // tests inspect. The call also sets firmware_base, so the base is compared afterwards.
  EXPECT_EQ(firmware_elf().load_image(firmware_base), firmware);
  EXPECT_EQ(firmware_base, kImageBase);
}

}  // namespace
