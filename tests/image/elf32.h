// A small reader of 32-bit little-endian ARM ELF files: sections, load segments, symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ElfSection {
  std::string name;
  uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0;
  bool allocated() const { return (flags & 0x2) != 0; }  // SHF_ALLOC
  bool has_bits() const { return type != 8; }            // not SHT_NOBITS
};

struct ElfSegment {
  uint32_t type = 0, offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0;
};

struct ElfSymbol {
  std::string name;
  uint32_t value = 0, size = 0;
  uint8_t bind = 0, type = 0;  // STB_LOCAL 0, GLOBAL 1, WEAK 2; STT_OBJECT 1, FUNC 2
  uint16_t section = 0;
};

class Elf32 {
 public:
  // Reads and checks the file; on failure returns nothing and says why in `error`.
  static std::optional<Elf32> load(const std::string& path, std::string& error);

  uint32_t entry() const { return entry_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const ElfSection* section(const std::string& name) const;
  // The defined symbol of that name (a global or weak one before a local one), or null.
  const ElfSymbol* symbol(const std::string& name) const;

  // A word as the program sees it at run address `addr` (section contents).
  std::optional<uint32_t> word_at(uint32_t addr) const;
  // A word of the load image at physical (flash) address `addr` (segment contents).
  std::optional<uint32_t> load_word(uint32_t addr) const;
  // The bytes the image places at physical addresses, lowest first: [base, base + size).
  std::vector<uint8_t> load_image(uint32_t& base) const;

 private:
  std::vector<uint8_t> bytes_;
  uint32_t entry_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
  std::optional<uint32_t> word_in_file(uint32_t offset) const;
};
