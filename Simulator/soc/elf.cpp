// ELF32 little-endian ARM executables: program headers for loading, .symtab for symbols.
#include "soc/elf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "soc/text.h"

namespace sim {

namespace {

// Turns ELF files into images and writes their segments to the bus. read_elf gathers a file's
// bytes under a size limit and hands them to parse_elf, which checks the header and then copies
// out the loadable segments, the line-information sections and the symbols. load_images takes the
// parsed images together, so that clashes between files are found before memory changes;
// load_elf_files runs both stages. Reader's accessors index the file directly, so a range must
// pass need() before it is read. Failures leave as ElfError.
constexpr std::uint16_t kEtExec = 2, kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1, kShtSymtab = 2;
constexpr std::uint64_t kMemoryBytes = std::uint64_t{Bus::kFlashSize} + Bus::kSramSize;

// Bounds-checked little-endian reader over the file bytes.
class Reader {
 public:
  // Keeps a view of the bytes and a reference to the name, not copies, so both must outlive the
  // Reader.
  Reader(std::span<const std::uint8_t> f, const std::string& name) : f_(f), name_(name) {}
  [[noreturn]] void fail(const std::string& why) const { throw ElfError(name_ + ": " + why); }
  void need(std::uint64_t off, std::uint64_t len, const char* what) const {
    // The sum is taken in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and
    // pass.
    if (off + len > f_.size())
      fail(std::string("truncated: ") + what + " at offset " + std::to_string(off) + " (" +
           std::to_string(len) + " bytes) runs past the end of the file (" +
           std::to_string(f_.size()) + " bytes)");
  }
  std::uint32_t u8(std::uint64_t o) const { return f_[o]; }
  std::uint32_t u16(std::uint64_t o) const { return f_[o] | f_[o + 1] << 8; }
  std::uint32_t u32(std::uint64_t o) const {
    // The top byte is made unsigned before the shift; as a promoted int, a byte of 0x80 or more
    // shifted by 24 would not fit.
    return f_[o] | f_[o + 1] << 8 | f_[o + 2] << 16 | static_cast<std::uint32_t>(f_[o + 3]) << 24;
  }
  std::span<const std::uint8_t> bytes(std::uint64_t o, std::uint64_t n) const {
    return f_.subspan(o, n);
  }
  std::size_t size() const { return f_.size(); }

 private:
  std::span<const std::uint8_t> f_;
  const std::string& name_;
};

bool in_memory(std::uint32_t addr, std::size_t size) {
  // The end is exclusive and 64 bits wide, so a block near 0xFFFFFFFF cannot wrap into range. In
  // flash, 16 bytes at 0x0800FFF0 end at 0x08010000 and fit; 17 do not. A block must lie wholly in
  // one region.
  const std::uint64_t end = std::uint64_t{addr} + size;
  return (addr >= Bus::kFlashBase && end <= std::uint64_t{Bus::kFlashBase} + Bus::kFlashSize) ||
         (addr >= Bus::kSramBase && end <= std::uint64_t{Bus::kSramBase} + Bus::kSramSize);
}

}  // namespace

std::optional<std::uint32_t> ElfImage::symbol(std::string_view name) const {
  // The map's std::less<> comparator lets the string_view be looked up without building a
  // std::string.
  auto it = symbols.find(name);
  if (it == symbols.end()) return std::nullopt;
  return it->second.value;
}

std::optional<SymbolInfo> ElfImage::symbol_info(std::string_view name) const {
  auto it = symbols.find(name);
  if (it == symbols.end()) return std::nullopt;
  return it->second;
}

ElfImage parse_elf(std::span<const std::uint8_t> file, const std::string& name) {
  Reader r(file, name);
  // The size test comes first so that memcmp never reads past a tiny file. The literal is split
  // because "\x7FE" would take the E as another hex digit.
  if (file.size() < 4 || std::memcmp(file.data(),
                                     "\x7F"
                                     "ELF",
                                     4) != 0)
    r.fail("not an ELF file (bad magic)");
  // This one check covers all the fixed header reads below, up to the two-byte field at offset 50.
  r.need(0, 52, "ELF header");
  if (r.u8(4) != 1)
    r.fail("wrong class: not a 32-bit ELF (EI_CLASS " + std::to_string(r.u8(4)) + ")");
  if (r.u8(5) != 1)
    r.fail("wrong byte order: not little-endian (EI_DATA " + std::to_string(r.u8(5)) + ")");
  if (r.u16(18) != kEmArm)
    r.fail("wrong machine: not ARM (e_machine " + std::to_string(r.u16(18)) + ")");
  if (r.u16(16) != kEtExec) r.fail("not an executable (e_type " + std::to_string(r.u16(16)) + ")");

  ElfImage img;
  img.path = name;
  img.entry = r.u32(24);
  const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const std::uint32_t phentsize = r.u16(42), phnum = r.u16(44);
  const std::uint32_t shentsize = r.u16(46), shnum = r.u16(48);

  // The loop reads fields up to byte 20 of an entry, and larger entries are accepted because it
  // steps by phentsize. Without entries the size does not matter.
  if (phnum != 0 && phentsize < 32) r.fail("bad program header size " + std::to_string(phentsize));
  r.need(phoff, std::uint64_t{phentsize} * phnum, "program header table");
  // Sizes are checked before anything is copied: no segment can exceed the largest region
  // and, since segments may not overlap, all of them together cannot exceed flash + SRAM.
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < phnum; ++i) {
    const std::uint64_t p = phoff + std::uint64_t{i} * phentsize;
    if (r.u32(p) != kPtLoad) continue;
    const std::uint32_t offset = r.u32(p + 4), paddr = r.u32(p + 12), filesz = r.u32(p + 16);
    if (filesz == 0) continue;  // .bss-like: nothing is programmed
    r.need(offset, filesz, ("segment " + std::to_string(i)).c_str());
    if (filesz > Bus::kFlashSize)
      r.fail("segment " + std::to_string(i) + " (" + std::to_string(filesz) +
             " bytes) is larger than flash (" + std::to_string(Bus::kFlashSize) + " bytes)");
    // Several headers may name the same file bytes and each pass the checks above, so the running
    // total is what limits the memory copied here.
    total += filesz;
    if (total > kMemoryBytes)
      r.fail("segment " + std::to_string(i) + " brings the segments to " + std::to_string(total) +
             " bytes, more than flash and SRAM hold (" + std::to_string(kMemoryBytes) + " bytes)");
    auto b = r.bytes(offset, filesz);
    img.segments.push_back({paddr, std::vector<std::uint8_t>(b.begin(), b.end())});
  }

  if (img.segments.empty()) r.fail("no loadable segments (no PT_LOAD with file bytes)");

  // Symbols are optional (a stripped image still runs).
  if (shoff != 0 && shnum != 0) {
    if (shentsize < 40) r.fail("bad section header size " + std::to_string(shentsize));
    r.need(shoff, std::uint64_t{shentsize} * shnum, "section header table");
    // The line information's sections, by name, kept as bytes (parsed only when profiling).
    if (const std::uint32_t shstrndx = r.u16(50); shstrndx < shnum) {
      // The section names live in a section of their own, found by index; its header gives the
      // table's offset and size.
      const std::uint64_t nh = shoff + std::uint64_t{shstrndx} * shentsize;
      const std::uint32_t noff = r.u32(nh + 16), nsize = r.u32(nh + 20);
      r.need(noff, nsize, "section name table");
      for (std::uint32_t i = 0; i < shnum; ++i) {
        const std::uint64_t s = shoff + std::uint64_t{i} * shentsize;
        const std::uint32_t name_at = r.u32(s), off = r.u32(s + 16), size = r.u32(s + 20);
        if (name_at >= nsize || r.u32(s + 4) == 8) continue;  // SHT_NOBITS holds no bytes
        const char* str = reinterpret_cast<const char*>(file.data()) + noff + name_at;
        // The length is bounded by the rest of the table, so a name without a terminator stops at
        // the table's end.
        const std::string sec(str, strnlen(str, nsize - name_at));
        if (sec != ".debug_line" && sec != ".debug_line_str" && sec != ".debug_str") continue;
        r.need(off, size, sec.c_str());
        auto b = r.bytes(off, size);
        // If a section name occurs twice, the later bytes replace the earlier ones.
        img.debug[sec].assign(b.begin(), b.end());
      }
    }
    for (std::uint32_t i = 0; i < shnum; ++i) {
      const std::uint64_t s = shoff + std::uint64_t{i} * shentsize;
      if (r.u32(s + 4) != kShtSymtab) continue;
      const std::uint32_t off = r.u32(s + 16), size = r.u32(s + 20), link = r.u32(s + 24),
                          entsize = r.u32(s + 36);
      // An entry size of at least 16 covers the fields read below and keeps the loop moving
      // forward. The link is the index of the string table's section, so it must name an existing
      // header.
      if (entsize < 16 || link >= shnum) r.fail("bad .symtab header");
      r.need(off, size, ".symtab");
      const std::uint64_t strh = shoff + std::uint64_t{link} * shentsize;
      const std::uint32_t stroff = r.u32(strh + 16), strsize = r.u32(strh + 20);
      r.need(stroff, strsize, ".strtab");
      // Only whole entries are read: with size 40 and entsize 16 the entries at 0 and 16 are used
      // and the last 8 bytes ignored.
      for (std::uint64_t e = off; e + 16 <= std::uint64_t{off} + size; e += entsize) {
        // This size is the symbol's own and hides the table size, which the loop condition still
        // uses.
        const std::uint32_t nameoff = r.u32(e), value = r.u32(e + 4), size = r.u32(e + 8);
        // The low four bits hold the type and the high four the binding: 0x12 is a global
        // function, type 2.
        const unsigned type = r.u8(e + 12) & 0xF;
        if (type != 1 && type != 2 && type != 0) continue;  // NOTYPE, OBJECT, FUNC
        if (r.u16(e + 14) == 0) continue;                   // undefined
        if (nameoff == 0 || nameoff >= strsize) continue;
        const char* str = reinterpret_cast<const char*>(file.data()) + stroff + nameoff;
        const std::size_t len = strnlen(str, strsize - nameoff);
        // A length equal to the rest of the table means no terminator was found, so the name is
        // dropped as incomplete.
        if (len == 0 || len == strsize - nameoff) continue;
        std::string sym(str, len);
        if (sym[0] == '$') continue;  // mapping symbols ($t, $d)
        img.symbols.emplace(std::move(sym), SymbolInfo{value, size, type == 2});  // first wins
      }
      break;  // an executable has one .symtab; more would only cost time
    }
  }
  return img;
}

ElfImage read_elf(const std::string& path) {
  const auto fail = [&](const std::string& why) -> ElfImage { throw ElfError(path + ": " + why); };
  const auto sys_fail = [&](const char* what) {
    fail(std::string(what) + ": " + std::strerror(errno));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // fail() throws, so sys_fail() is reached only for other errors, where the system's reason is
    // added.
    if (errno == ENOENT) fail("cannot open file");
    sys_fail("cannot open file");
  }
  struct Closer {
    // Closes the descriptor on every way out, including the exceptions thrown below.
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) sys_fail("cannot read file");
  if (S_ISDIR(st.st_mode)) fail("is a directory, not an ELF file");
  const std::string too_big =
      "larger than any image for this chip (more than " + std::to_string(kMaxImageFile) + " bytes)";
  // A regular file's size is known before reading; anything else (a device, a pipe) is read
  // one byte past the bound at most.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxImageFile)
    fail("file is " + std::to_string(st.st_size) + " bytes, " + too_big);
  std::vector<std::uint8_t> data;
  std::size_t have = 0;
  for (;;) {
    // Keeps room for large reads by doubling the buffer from 64 KiB, up to one byte more than the
    // limit.
    if (data.size() - have < 65536)
      data.resize(
          std::min<std::size_t>(std::max<std::size_t>(2 * data.size(), 65536), kMaxImageFile + 1));
    // The buffer is full here only when it could not grow. A file of exactly kMaxImageFile bytes
    // leaves the extra byte free and ends normally; one byte more fills it and is refused.
    if (have == data.size()) fail("file is " + too_big);
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      sys_fail("cannot read file");
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero-filled tail, which parse_elf would otherwise count as part of the
  // file.
  data.resize(have);
  return parse_elf(data, path);
}

void load_images(Bus& bus, std::span<const ElfImage> images) {
  struct Placed {
    std::uint32_t addr;
    std::size_t size;
    const ElfImage* img;
  };
  std::vector<Placed> all;
  for (const ElfImage& img : images) {
    for (const ElfSegment& s : img.segments) {
      if (!in_memory(s.addr, s.bytes.size()))
        throw ElfError(
            img.path + ": segment at " + hex(s.addr) + " (" + std::to_string(s.bytes.size()) +
            " bytes) lies outside flash (0x08000000-0x0800FFFF) and SRAM (0x20000000-0x20001FFF)");
      all.push_back({s.addr, s.bytes.size(), &img});
    }
  }
  // Once sorted by address, checking neighbours is enough: if no segment reaches into the next,
  // none reaches a later one.
  std::sort(all.begin(), all.end(),
            [](const Placed& a, const Placed& b) { return a.addr < b.addr; });
  for (std::size_t i = 1; i < all.size(); ++i) {
    const Placed& a = all[i - 1];
    const Placed& b = all[i];
    // Segments may touch: 0x100 bytes at 0x08000000 followed by a segment at 0x08000100 are
    // accepted.
    if (std::uint64_t{a.addr} + a.size > b.addr) {
      const std::string where = hex(b.addr);
      if (a.img == b.img) throw ElfError(a.img->path + ": two segments overlap at " + where);
      throw ElfError(b.img->path + ": overlaps " + a.img->path + " at " + where);
    }
  }
  for (const ElfImage& img : images)
    for (const ElfSegment& s : img.segments) bus.load(s.addr, s.bytes);
}

std::vector<ElfImage> load_elf_files(Bus& bus, const std::vector<std::string>& paths) {
  std::vector<ElfImage> images;
  images.reserve(paths.size());
  // Every file is read and parsed before the bus is touched, so a bad last file leaves memory
  // unchanged.
  for (const std::string& p : paths) images.push_back(read_elf(p));
  load_images(bus, images);
  return images;
}

// The order of the images decides: when two define the name, the earlier one's value is returned.
std::optional<std::uint32_t> find_symbol(std::span<const ElfImage> images, std::string_view name) {
  for (const ElfImage& img : images)
    if (auto a = img.symbol(name)) return a;
  return std::nullopt;
}

}  // namespace sim
