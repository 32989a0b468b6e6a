// A small reader of 32-bit little-endian ARM ELF files, with every offset bounds-checked.
#include "elf32.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

// Turns an ELF file held whole in memory into sections, segments and symbols, then answers lookups
// by name, run address or load address. Loading goes from the fixed header to the program and
// section headers, and only then to names and symbols, which need the complete section list.
// Header and symbol fields are read through a bounds-checking reader whose failure flag is sticky:
// a read past the end yields 0 or an empty string and clears `ok`, so the loader tests it after a
// batch of reads. The reader holds a reference to the bytes, which must outlive it.
struct Reader {
  const std::vector<uint8_t>& bytes;
  bool ok = true;
  uint32_t u32(size_t at) {
    if (at + 4 > bytes.size()) return fail();
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
  }
  uint16_t u16(size_t at) {
    if (at + 2 > bytes.size()) return static_cast<uint16_t>(fail());
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
  }
  uint8_t u8(size_t at) {
    if (at >= bytes.size()) return static_cast<uint8_t>(fail());
    return bytes[at];
  }
  std::string str(size_t table, size_t table_size, uint32_t index) {
    // The index counts from the table's start. A name ends at its first zero byte or, without one,
    // at the table's end.
    if (index >= table_size || table + table_size > bytes.size()) return fail(), std::string();
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(table + index);
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(table + table_size);
    return std::string(begin, std::find(begin, end, uint8_t{0}));
  }
  uint32_t fail() {
    ok = false;
    return 0;
  }
};

}  // namespace

std::optional<Elf32> Elf32::load(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open (not built yet?)";
    return std::nullopt;
  }
  Elf32 elf;
  elf.bytes_.assign(std::istreambuf_iterator<char>(in), {});
  Reader r{elf.bytes_};
  const auto& b = elf.bytes_;
  // The ELF32 header is 52 bytes long, so past this check the fixed-offset reads below, the last
  // at 50, are in bounds.
  if (b.size() < 52 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') {
    error = path + ": not an ELF file";
    return std::nullopt;
  }
  // Class 1 is 32-bit, encoding 1 is little-endian and machine 40 is ARM.
  if (b[4] != 1 || b[5] != 1 || r.u16(18) != 40) {
    error = path + ": not a 32-bit little-endian ARM ELF file";
    return std::nullopt;
  }
  elf.entry_ = r.u32(24);
  const uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  const uint16_t shentsize = r.u16(46), shnum = r.u16(48), shstrndx = r.u16(50);

  for (uint32_t i = 0; i < phnum; ++i) {
    const size_t at = phoff + size_t{i} * phentsize;
    elf.segments_.push_back(
        {r.u32(at), r.u32(at + 4), r.u32(at + 8), r.u32(at + 12), r.u32(at + 16), r.u32(at + 20)});
  }
  // Runs parallel to sections_: the names can't be resolved until the header of the string table
  // itself has been read.
  std::vector<uint32_t> name_index;
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t at = shoff + size_t{i} * shentsize;
    name_index.push_back(r.u32(at));
    ElfSection s;
    s.type = r.u32(at + 4);
    s.flags = r.u32(at + 8);
    s.addr = r.u32(at + 12);
    s.offset = r.u32(at + 16);
    s.size = r.u32(at + 20);
    elf.sections_.push_back(s);
  }
  // Must come before shstrndx is used as an index below.
  if (!r.ok || shstrndx >= elf.sections_.size()) {
    error = path + ": truncated or malformed headers";
    return std::nullopt;
  }
  const ElfSection& names = elf.sections_[shstrndx];
  for (size_t i = 0; i < elf.sections_.size(); ++i) {
    elf.sections_[i].name = r.str(names.offset, names.size, name_index[i]);
  }
  for (size_t i = 0; i < elf.sections_.size(); ++i) {
    const ElfSection& symtab = elf.sections_[i];
    if (symtab.type != 2) continue;  // SHT_SYMTAB
    // Offset 24 of a section header is sh_link, which for a symbol table gives the index of its
    // string table.
    const size_t link_at = shoff + i * shentsize + 24;
    const uint32_t link = r.u32(link_at);
    if (link >= elf.sections_.size()) return error = path + ": bad symbol table", std::nullopt;
    const ElfSection& strtab = elf.sections_[link];
    for (uint32_t at = symtab.offset; at + 16 <= symtab.offset + symtab.size; at += 16) {
      ElfSymbol sym;
      sym.name = r.str(strtab.offset, strtab.size, r.u32(at));
      sym.value = r.u32(at + 4);
      sym.size = r.u32(at + 8);
      const uint8_t info = r.u8(at + 12);
      // The high four bits hold the binding and the low four the type: 0x12 is a global (1)
      // function (2).
      sym.bind = info >> 4;
      sym.type = info & 0xF;
      sym.section = r.u16(at + 14);
      if (!sym.name.empty()) elf.symbols_.push_back(sym);
    }
  }
  if (!r.ok) {
    error = path + ": truncated or malformed section contents";
    return std::nullopt;
  }
  return elf;
}

const ElfSection* Elf32::section(const std::string& name) const {
  for (const ElfSection& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const ElfSymbol* Elf32::symbol(const std::string& name) const {
  const ElfSymbol* found = nullptr;
  for (const ElfSymbol& s : symbols_) {
    if (s.name != name || s.section == 0) continue;  // undefined
    // The first match stays unless it is local and a non-local one follows. With a local, a weak
    // and a global symbol in that order, the weak one is returned.
    if (found == nullptr || (found->bind == 0 && s.bind != 0)) found = &s;
  }
  return found;
}

std::optional<uint32_t> Elf32::word_in_file(uint32_t offset) const {
  if (size_t{offset} + 4 > bytes_.size()) return std::nullopt;
  Reader r{bytes_};
  return r.u32(offset);
}

std::optional<uint32_t> Elf32::word_at(uint32_t addr) const {
  for (const ElfSection& s : sections_) {
    // The whole word must lie inside the section: one at 0x08004000 of 192 bytes answers up to
    // 0x080040BC. The sums are 64-bit so that they can't wrap near the top of the address space.
    if (s.allocated() && s.has_bits() && addr >= s.addr &&
        uint64_t{addr} + 4 <= uint64_t{s.addr} + s.size) {
      return word_in_file(s.offset + (addr - s.addr));
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> Elf32::load_word(uint32_t addr) const {
  for (const ElfSegment& p : segments_) {
    // Type 1 is PT_LOAD. The bound is filesz, not memsz, because only those bytes exist in the
    // file.
    if (p.type == 1 && addr >= p.paddr && uint64_t{addr} + 4 <= uint64_t{p.paddr} + p.filesz) {
      return word_in_file(p.offset + (addr - p.paddr));
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> Elf32::load_image(uint32_t& base) const {
  // These start values leave low above high when no segment has bytes to load, which gives an
  // empty image and base 0.
  uint64_t low = UINT64_MAX, high = 0;
  for (const ElfSegment& p : segments_) {
    if (p.type != 1 || p.filesz == 0) continue;
    low = std::min<uint64_t>(low, p.paddr);
    high = std::max<uint64_t>(high, uint64_t{p.paddr} + p.filesz);
  }
  if (low > high) return base = 0, std::vector<uint8_t>{};
  base = static_cast<uint32_t>(low);
  // Gaps between segments stay 0xFF, the value of erased flash.
  std::vector<uint8_t> image(high - low, 0xFF);
  for (const ElfSegment& p : segments_) {
    if (p.type != 1 || p.filesz == 0 || size_t{p.offset} + p.filesz > bytes_.size()) continue;
    std::copy_n(bytes_.begin() + p.offset, p.filesz, image.begin() + (p.paddr - base));
  }
  return image;
}
