// Reads ARM ELF32 executables and loads their segments into the chip's memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "soc/bus.h"

namespace sim {

// Any reason an image cannot be read or loaded; what() reads "<file>: <reason>".
class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  std::uint32_t addr;               // load (physical) address: where the bytes are programmed
  std::vector<std::uint8_t> bytes;  // the file bytes (p_filesz); the rest of p_memsz is left
                                    // to the start-up code, as on a flashed part
};

// A .symtab entry: its value (a function's keeps the Thumb bit 0) and its st_size in bytes.
struct SymbolInfo {
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  bool function = false;  // STT_FUNC: code at value & ~1
};

struct ElfImage {
  std::string path;
  std::uint32_t entry = 0;
  std::vector<ElfSegment> segments;
  std::map<std::string, SymbolInfo, std::less<>> symbols;  // .symtab objects and functions
  // The line information's sections as the file holds them (.debug_line, .debug_line_str,
  // .debug_str); empty when the image has none. soc/dwarf_line.h reads them.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> debug;

  std::optional<std::uint32_t> symbol(std::string_view name) const;  // its value
  std::optional<SymbolInfo> symbol_info(std::string_view name) const;
};

// Largest image file read_elf accepts: flash plus a generous margin for symbols and debug
// information. Bigger files (or endless ones, /dev/zero) are refused before they fill memory.
inline constexpr std::size_t kMaxImageFile = 16u << 20;

// Parses an image held in memory; `name` is used in error messages. Throws ElfError.
ElfImage parse_elf(std::span<const std::uint8_t> file, const std::string& name);
// Reads and parses a file. Throws ElfError.
ElfImage read_elf(const std::string& path);

// Loads images together: every segment must lie in flash or SRAM and no two segments (of
// any images) may overlap. Everything is checked before the first byte is written, so on
// ElfError nothing is loaded.
void load_images(Bus& bus, std::span<const ElfImage> images);

// Reads and loads files together (read_elf + load_images). Throws ElfError.
std::vector<ElfImage> load_elf_files(Bus& bus, const std::vector<std::string>& paths);

// First image defining `name`.
std::optional<std::uint32_t> find_symbol(std::span<const ElfImage> images, std::string_view name);

}  // namespace sim
