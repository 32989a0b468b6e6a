// The DWARF line table (.debug_line, versions 2 to 5): which source file and line each code
// address comes from.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "soc/elf.h"

namespace sim {

// A damaged line table; what() names the image, the section and the offset.
class DwarfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LineRow {
  std::uint32_t addr = 0;  // the row covers [addr, next row's addr)
  std::uint32_t file = 0;  // index into LineTable::files
  std::uint32_t line = 0;  // 0: no source line (the end of a sequence, or compiler-made code)
};

struct LineTable {
  std::vector<std::string> files;  // paths, joined to their directory
  std::vector<LineRow> rows;       // sorted by address; gaps end in a row with line 0

  bool empty() const { return rows.empty(); }
  // The row covering addr, or null (no line information there).
  const LineRow* find(std::uint32_t addr) const;
};

// The image's line table (empty without .debug_line). Throws DwarfError.
LineTable read_line_table(const ElfImage& image);

}  // namespace sim
