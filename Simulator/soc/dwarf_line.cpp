// Reads .debug_line: the line-number programs of every unit, run into one address-sorted table.
#include "soc/dwarf_line.h"

#include <algorithm>
#include <map>
#include <span>

namespace sim {

namespace {

// Decodes DWARF line programs, versions 2 to 5, into rows that map code addresses to a file and
// line. read_line_table walks the section unit by unit through a Cursor: the header yields
// directories and files, then the program's opcodes yield rows. Rows gather per sequence and enter
// an address-keyed map when the sequence ends, and the map is finally copied out in order, which
// the binary search in LineTable::find depends on. Malformed input met by the Cursor or the header
// checks ends the read with a DwarfError, while an image with no line section gives an empty
// table.
constexpr unsigned kFormBlock = 0x09, kFormData1 = 0x0b, kFormData2 = 0x05, kFormData4 = 0x06,
                   kFormData8 = 0x07, kFormData16 = 0x1e, kFormString = 0x08, kFormStrp = 0x0e,
                   kFormUdata = 0x0f, kFormLineStrp = 0x1f;
// The two kinds of version 5 entry field that are kept. Other kinds are still read, so that the
// cursor stays in step, and then dropped.
constexpr unsigned kLnctPath = 1, kLnctDirectoryIndex = 2;

// A read position whose reads are bounded by the section, not by the current unit. It keeps a
// reference to where, so that string must outlive it.
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> b, std::uint64_t at, const std::string& where)
      : b_(b), at_(at), where_(where) {}
  [[noreturn]] void fail(const std::string& why) const {
    throw DwarfError(where_ + " at offset " + std::to_string(at_) + ": " + why);
  }
  void need(std::uint64_t n) const {
    if (at_ + n > b_.size()) fail("runs past the end of the section");
  }
  std::uint64_t u(unsigned n) {
    need(n);
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{b_[at_ + i]} << (8 * i);
    at_ += n;
    return v;
  }
  // Takes 7 bits per byte, lowest group first, until a byte has its top bit clear: E5 8E 26 gives
  // 101 + (14 << 7) + (38 << 14) = 624485. Bits past the 64th are dropped, but their bytes are
  // still consumed.
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      need(1);
      const std::uint8_t c = b_[at_++];
      if (shift < 64) v |= std::uint64_t{c & 0x7fu} << shift;
      if (!(c & 0x80)) return v;
    }
  }
  std::int64_t sleb() {
    std::int64_t v = 0;
    unsigned shift = 0;
    std::uint8_t c;
    do {
      need(1);
      c = b_[at_++];
      if (shift < 64) v |= static_cast<std::int64_t>(std::uint64_t{c & 0x7fu} << shift);
      shift += 7;
    } while (c & 0x80);
    // Bit 6 of the last byte is the sign and is spread upwards: the single byte 7E is 126, and
    // or-ing in -128 makes it -2.
    if (shift < 64 && (c & 0x40)) v |= -(std::int64_t{1} << shift);
    return v;
  }
  std::string cstr() {
    std::string s;
    for (;;) {
      need(1);
      const char c = static_cast<char>(b_[at_++]);
      if (c == 0) return s;
      s += c;
    }
  }
  void skip(std::uint64_t n) {
    need(n);
    at_ += n;
  }
  std::uint64_t at() const { return at_; }
  void seek(std::uint64_t at) { at_ = at; }

 private:
  std::span<const std::uint8_t> b_;
  std::uint64_t at_;
  const std::string& where_;
};

std::string string_at(const std::vector<std::uint8_t>* sec, std::uint64_t off, Cursor& c,
                      const char* name) {
  if (!sec || off >= sec->size()) c.fail(std::string("string offset outside ") + name);
  const char* s = reinterpret_cast<const char*>(sec->data()) + off;
  // The length is capped at the section's end in case the last string has no terminator.
  return std::string(s, strnlen(s, sec->size() - off));
}

std::string join(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return dir.back() == '/' ? dir + path : dir + "/" + path;
}

}  // namespace

const LineRow* LineTable::find(std::uint32_t addr) const {
  auto it = std::upper_bound(rows.begin(), rows.end(), addr,
                             [](std::uint32_t a, const LineRow& r) { return a < r.addr; });
  if (it == rows.begin()) return nullptr;
  --it;
  return it->line ? &*it : nullptr;
}

LineTable read_line_table(const ElfImage& image) {
  LineTable t;
  auto find = [&](const char* n) -> const std::vector<std::uint8_t>* {
    auto it = image.debug.find(n);
    return it == image.debug.end() ? nullptr : &it->second;
  };
  const std::vector<std::uint8_t>* sec = find(".debug_line");
  if (!sec) return t;
  const auto* line_str = find(".debug_line_str");
  const auto* str = find(".debug_str");
  const std::string where = image.path + ": .debug_line";
  std::map<std::string, std::uint32_t> file_index;
  // Rows by address; a later sequence's row at the same address wins.
  std::map<std::uint32_t, LineRow> rows;

  Cursor c(*sec, 0, where);
  while (c.at() < sec->size()) {
    const std::uint64_t length = c.u(4);
    if (length >= 0xfffffff0) c.fail("64-bit DWARF is not supported");
    const std::uint64_t end = c.at() + length;
    if (end > sec->size()) c.fail("unit runs past the end of the section");
    const unsigned version = static_cast<unsigned>(c.u(2));
    if (version < 2 || version > 5) c.fail("unsupported version " + std::to_string(version));
    if (version >= 5) {
      if (c.u(1) != 4) c.fail("address size is not 4");
      c.u(1);  // segment selector size
    }
    const std::uint64_t header_length = c.u(4);
    // Counted from just after the length field. Seeking here later skips header content that was
    // not read.
    const std::uint64_t program = c.at() + header_length;
    if (program > end) c.fail("header runs past its unit");
    const unsigned min_inst = static_cast<unsigned>(c.u(1));
    if (version >= 4) c.u(1);  // maximum operations per instruction (1 on this core)
    const bool default_stmt = c.u(1) != 0;
    const int line_base = static_cast<std::int8_t>(c.u(1));
    const unsigned line_range = static_cast<unsigned>(c.u(1));
    const unsigned opcode_base = static_cast<unsigned>(c.u(1));
    if (line_range == 0) c.fail("line range 0");
    // Opcode numbers start at 1, so an opcode_base of 13 brings 12 argument counts, with opcode n
    // at index n - 1.
    std::vector<unsigned> std_lengths(opcode_base ? opcode_base - 1 : 0);
    for (auto& n : std_lengths) n = static_cast<unsigned>(c.u(1));

    std::vector<std::string> dirs;
    std::vector<std::uint32_t> files;  // the unit's file numbers -> t.files
    auto add_file = [&](const std::string& path) {
      // Paths are shared between units: a known path keeps its first index in t.files, while files
      // still gains an entry so that the unit's own numbering holds.
      auto [it, fresh] = file_index.emplace(path, static_cast<std::uint32_t>(t.files.size()));
      if (fresh) t.files.push_back(path);
      files.push_back(it->second);
    };
    if (version < 5) {
      dirs.push_back("");  // directory 0: the compilation directory, unnamed here
      for (std::string d; !(d = c.cstr()).empty();) dirs.push_back(d);
      files.push_back(~0u);  // file numbers count from 1
      for (std::string f; !(f = c.cstr()).empty();) {
        const std::uint64_t dir = c.uleb();
        c.uleb(), c.uleb();  // time, size
        add_file(join(dir < dirs.size() ? dirs[dir] : "", f));
      }
    } else {
      // Version 5 tables describe themselves: a list of (kind, form) pairs, a count, then the
      // entries laid out in that way. It runs twice and must do so in this order, as files refer
      // to directories.
      auto entries = [&](auto&& take) {
        const unsigned nformats = static_cast<unsigned>(c.u(1));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> formats(nformats);
        for (auto& f : formats) f.first = c.uleb(), f.second = c.uleb();
        const std::uint64_t count = c.uleb();
        for (std::uint64_t i = 0; i < count; ++i) {
          std::string path;
          std::uint64_t dir = 0;
          for (auto [type, form] : formats) {
            std::string s;
            std::uint64_t v = 0;
            switch (form) {
              case kFormString:
                s = c.cstr();
                break;
              case kFormLineStrp:
                s = string_at(line_str, c.u(4), c, ".debug_line_str");
                break;
              case kFormStrp:
                s = string_at(str, c.u(4), c, ".debug_str");
                break;
              case kFormUdata:
                v = c.uleb();
                break;
              case kFormData1:
                v = c.u(1);
                break;
              case kFormData2:
                v = c.u(2);
                break;
              case kFormData4:
                v = c.u(4);
                break;
              case kFormData8:
                v = c.u(8);
                break;
              case kFormData16:
                c.skip(16);
                break;
              case kFormBlock:
                c.skip(c.uleb());
                break;
              default:
                // A field of unknown length cannot be stepped over, so what follows it would be
                // misread.
                c.fail("unsupported form " + std::to_string(form));
            }
            if (type == kLnctPath) path = s;
            if (type == kLnctDirectoryIndex) dir = v;
          }
          take(path, dir);
        }
      };
      // Directory 0 is the compilation directory; the others may be relative to it.
      entries([&](const std::string& p, std::uint64_t) {
        dirs.push_back(dirs.empty() ? p : join(dirs.front(), p));
      });
      entries([&](const std::string& p, std::uint64_t dir) {
        add_file(join(dir < dirs.size() ? dirs[dir] : "", p));
      });
    }
    // The line-number program.
    c.seek(program);
    std::uint32_t addr = 0, file = 1, line = 1;
    bool stmt = default_stmt;
    // Held back until the sequence ends, so a sequence without an end marker adds nothing to the
    // table.
    std::vector<LineRow> seq;
    // Rows that are no statement leave their addresses to the row before them.
    auto emit = [&] {
      // A file number with no known file still produces a row, but as a gap, so that its addresses
      // are not credited to the row before.
      const std::uint32_t f = file < files.size() ? files[file] : ~0u;
      if (!stmt) return;
      seq.push_back(f != ~0u ? LineRow{addr, f, line} : LineRow{addr, 0, 0});
    };
    while (c.at() < end) {
      const unsigned op = static_cast<unsigned>(c.u(1));
      if (op >= opcode_base) {
        // One opcode moves both address and line. With opcode_base 13, line_base -5, line_range 14
        // and min_inst 2, opcode 75 gives adj = 62: the address grows by 4 * 2 = 8 and the line by
        // -5 + 6 = 1. A negative step works on the unsigned line by wrapping.
        const unsigned adj = op - opcode_base;
        addr += (adj / line_range) * min_inst;
        line += line_base + static_cast<int>(adj % line_range);
        emit();
        continue;
      }
      switch (op) {
        case 0: {
          const std::uint64_t len = c.uleb();
          // len covers the sub-opcode byte as well, hence 5 for a 4-byte address. The seek to next
          // also passes over sub-opcodes not handled here.
          const std::uint64_t next = c.at() + len;
          if (len == 0 || next > end) c.fail("bad extended opcode length");
          const unsigned sub = static_cast<unsigned>(c.u(1));
          if (sub == 1) {  // end of sequence
            for (const LineRow& r : seq) rows[r.addr] = r;
            // emplace leaves an existing row alone, so the end of one sequence does not erase the
            // start of another at the same address. If that other sequence comes later, its
            // assignment above replaces this marker.
            rows.emplace(addr, LineRow{addr, 0, 0});
            seq.clear();
            addr = 0, file = 1, line = 1, stmt = default_stmt;
          } else if (sub == 2) {
            if (len != 5) c.fail("set_address with a " + std::to_string(len - 1) + "-byte address");
            addr = static_cast<std::uint32_t>(c.u(4));
          }
          c.seek(next);
          break;
        }
        case 1:
          emit();
          break;
        case 2:
          addr += static_cast<std::uint32_t>(c.uleb() * min_inst);
          break;
        case 3:
          line += static_cast<std::uint32_t>(c.sleb());
          break;
        case 4:
          file = static_cast<std::uint32_t>(c.uleb());
          break;
        case 6:
          stmt = !stmt;
          break;
        case 8:
          // The address step of special opcode 255, with no line change and no row: for the values
          // 13, 14 and 2 that is 17 * 2 = 34.
          addr += ((255 - opcode_base) / line_range) * min_inst;
          break;
        case 9:
          // This operand is a plain byte count and is not multiplied by min_inst.
          addr += static_cast<std::uint32_t>(c.u(2));
          break;
        default:
          // Skips the arguments of opcodes that do not affect the table, using the header's
          // counts, so opcodes unknown here do not upset the decoding. op is between 1 and
          // opcode_base - 1, which keeps the index in range.
          for (unsigned i = 0; i < std_lengths[op - 1]; ++i) c.uleb();
      }
    }
    c.seek(end);
  }
  // The map iterates by ascending address with one row for each, the order that find needs.
  for (auto& [a, r] : rows) t.rows.push_back(r);
  return t;
}

}  // namespace sim
