// Memory map slow paths: boot alias, device windows, loading and inspection.
#include "soc/bus.h"

#include <algorithm>
#include <string>

#include "soc/state.h"
#include "soc/text.h"

namespace sim {

namespace {
// Serves the accesses that the inline methods in the header do not settle, and the loading,
// debugging and state calls around them. slow_read and slow_write try the boot alias first, then
// look for a device window with find. A device access runs the hook, is counted and clears
// bus_error_ before calling the device, which may set that flag to turn the access into a fault.
// Paths that replace flash contents raise flash_generation_, so that code decoded earlier can be
// recognised as stale.
bool overlaps(std::uint32_t a, std::uint32_t asize, std::uint32_t b, std::uint32_t bsize) {
  return std::uint64_t{a} < std::uint64_t{b} + bsize && std::uint64_t{b} < std::uint64_t{a} + asize;
}
}  // namespace

Bus::Bus() {
  clear_memory();
}

void Bus::clear_memory() {
  flash_.fill(0xFF);  // erased flash
  ++flash_generation_;
  sram_.fill(0);
}

void Bus::map_device(std::uint32_t base, std::uint32_t size, MmioDevice* dev) {
  if (dev == nullptr || size == 0 || std::uint64_t{base} + size > 0x1'0000'0000ULL)
    throw std::invalid_argument("map_device: bad window at " + hex(base));
  if (overlaps(base, size, 0, kAliasSize) || overlaps(base, size, kFlashBase, kFlashSize) ||
      overlaps(base, size, kSramBase, kSramSize))
    throw std::invalid_argument("map_device: window at " + hex(base) + " overlaps memory");
  for (const Window& w : windows_)
    if (overlaps(base, size, w.base, w.size))
      throw std::invalid_argument("map_device: window at " + hex(base) + " overlaps the one at " +
                                  hex(w.base));
  // Reached only when the checks have passed, so a refused window leaves the map as it was. The
  // push and sort can move entries, so pointers from find must not be kept across this call.
  windows_.push_back({base, size, dev});
  std::sort(windows_.begin(), windows_.end(),
            [](const Window& a, const Window& b) { return a.base < b.base; });
}

const Bus::Window* Bus::find(std::uint32_t a) const {
  // For an address below base the subtraction wraps to at least 2^32 - base, which is no less than
  // size because map_device keeps base + size within 2^32. One comparison therefore tests both
  // ends.
  for (const Window& w : windows_)
    if (a - w.base < w.size) return &w;
  return nullptr;
}

std::uint8_t* Bus::alias(std::uint32_t o, unsigned size) {
  // SRAM fills only the first 8 KiB of the 64 KiB alias and is not repeated: a word at 0x1FFC ends
  // at 0x2000 and fits, one at 0x2000 gives nullptr.
  if (sram_at_zero_) return o + size <= kSramSize ? &sram_[o] : nullptr;
  return o + size <= kFlashSize ? &flash_[o] : nullptr;
}

bool Bus::slow_read(std::uint32_t a, unsigned size, std::uint32_t& v) {
  if (a < kAliasSize) {
    const std::uint8_t* p = alias(a, size);
    if (!p) return false;
    v = size == 4 ? ld32(p) : size == 2 ? ld16(p) : *p;
    return true;
  }
  const Window* w = find(a);
  if (!w) return false;
  if (hook_) hook_(hook_ctx_);
  ++device_accesses_;
  // Cleared after the hook and right before the read, so the result reflects this access and not a
  // flag left by an earlier one.
  bus_error_ = false;
  v = w->dev->read(a - w->base, size);
  return !bus_error_;
}

bool Bus::slow_write(std::uint32_t a, unsigned size, std::uint32_t v) {
  if (a < kAliasSize) {
    // Flash is read-only to the core; SRAM behind the alias is writable.
    if (!sram_at_zero_) return false;
    std::uint8_t* p = alias(a, size);
    if (!p) return false;
    if (size == 4)
      st32(p, v);
    else if (size == 2)
      st16(p, v);
    else
      *p = static_cast<std::uint8_t>(v);
    return true;
  }
  const Window* w = find(a);
  if (!w) return false;  // includes flash: no programming interface
  if (hook_) hook_(hook_ctx_);
  ++device_accesses_;
  bus_error_ = false;
  w->dev->write(a - w->base, v, size);
  return !bus_error_;
}

bool Bus::slow_fetch(std::uint32_t a, std::uint16_t& op) {
  if (a >= kAliasSize) return false;
  const std::uint8_t* p = alias(a, 2);
  if (!p) return false;
  op = static_cast<std::uint16_t>(ld16(p));
  return true;
}

void Bus::load(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
  const std::uint64_t end = std::uint64_t{addr} + bytes.size();
  // Alias addresses are not accepted: a load at 0 throws even while flash is visible there.
  if (addr >= kFlashBase && end <= std::uint64_t{kFlashBase} + kFlashSize) {
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + (addr - kFlashBase));
    ++flash_generation_;
  } else if (addr >= kSramBase && end <= std::uint64_t{kSramBase} + kSramSize) {
    std::copy(bytes.begin(), bytes.end(), sram_.begin() + (addr - kSramBase));
  } else {
    throw BusError(std::to_string(bytes.size()) + " bytes at " + hex(addr) +
                   " do not fit in flash (" + hex(kFlashBase) + ", 64 KiB) or SRAM (" +
                   hex(kSramBase) + ", 8 KiB)");
  }
}

std::optional<std::uint8_t> Bus::peek8(std::uint32_t a) const {
  if (a - kSramBase < kSramSize) return sram_[a - kSramBase];
  if (a - kFlashBase < kFlashSize) return flash_[a - kFlashBase];
  if (a < kAliasSize) {
    if (sram_at_zero_) return a < kSramSize ? std::optional<std::uint8_t>(sram_[a]) : std::nullopt;
    return flash_[a];
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Bus::debug_write(std::uint32_t addr,
                                              std::span<const std::uint8_t> data) {
  const std::uint64_t end = std::uint64_t{addr} + data.size();
  const auto inside = [&](std::uint32_t base, std::uint32_t size) {
    return addr >= base && end <= std::uint64_t{base} + size;
  };
  // A range that runs out of its memory goes to the loop below. From SRAM, the bytes up to the
  // edge are then written and stay written even if a later access fails; from flash, the first
  // access already fails.
  if (inside(kFlashBase, kFlashSize) || inside(kSramBase, kSramSize)) {
    load(addr, data);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < data.size();) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    const std::size_t left = data.size() - i;
    bool ok;
    // Seven bytes at an address ending in 1 go out as a byte, a halfword and a word.
    if (a % 4 == 0 && left >= 4) {
      ok = write32(a, data[i] | data[i + 1] << 8 | data[i + 2] << 16 |
                          static_cast<std::uint32_t>(data[i + 3]) << 24);
      i += 4;
    } else if (a % 2 == 0 && left >= 2) {
      ok = write16(a, data[i] | data[i + 1] << 8);
      i += 2;
    } else {
      ok = write8(a, data[i]);
      i += 1;
    }
    if (!ok) return a;
  }
  return std::nullopt;
}

bool Bus::debug_read(std::uint32_t addr, std::span<std::uint8_t> out) const {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (const auto b = peek8(a)) {
      out[i] = *b;
      continue;
    }
    const Window* w = find(a);
    if (!w) return false;
    const std::uint32_t off = a - w->base;
    // Peeks the aligned word and picks the byte out of it: offset 6 peeks at 4 and shifts right by
    // 16.
    out[i] = static_cast<std::uint8_t>(w->dev->peek(off & ~3u, 4) >> (8 * (off & 3)));
  }
  return true;
}

std::optional<std::uint32_t> Bus::peek32(std::uint32_t a) {
  if (a & 3) return std::nullopt;
  if (a - kSramBase < kSramSize) return ld32(&sram_[a - kSramBase]);
  if (a - kFlashBase < kFlashSize) return ld32(&flash_[a - kFlashBase]);
  if (a < kAliasSize) {
    const std::uint8_t* p = alias(a, 4);
    if (!p) return std::nullopt;
    return ld32(p);
  }
  // A device word takes the real read path, so unlike debug_read it runs the hook, is counted and
  // has the side effects of the device's read.
  std::uint32_t v = 0;
  if (!find(a) || !slow_read(a, 4, v)) return std::nullopt;
  return v;
}

void Bus::fill_sram(std::uint64_t seed) {
  // splitmix64: fixed, portable stream for a given seed.
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < kSramSize; i += 8) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(&sram_[i], &z, 8);
  }
}

void Bus::save_state(StateWriter& w) const {
  w.begin("bus", 1);
  // Bytes programmed as 0xFF at the end look erased and are trimmed too; load_state fills them
  // back in, so nothing is lost.
  std::size_t used = flash_.size();
  while (used > 0 && flash_[used - 1] == 0xFF) --used;
  w.blob(std::span(flash_).first(used));
  w.raw(sram_);
  w.b(sram_at_zero_);
  w.b(bus_error_);
  w.u64(device_accesses_);
  w.end();
}

void Bus::load_state(StateReader& r) {
  r.begin("bus", 1);
  // Everything is read into locals first, so a reader that throws leaves the bus unchanged. The
  // order of fields must match save_state.
  const std::vector<std::uint8_t> flash = r.blob(kFlashSize);
  std::array<std::uint8_t, kSramSize> sram;
  r.raw(sram);
  const bool sram_at_zero = r.b(), bus_error = r.b();
  const std::uint64_t accesses = r.u64();
  r.end();
  std::copy(flash.begin(), flash.end(), flash_.begin());
  std::fill(flash_.begin() + static_cast<std::ptrdiff_t>(flash.size()), flash_.end(), 0xFF);
  // The generation is moved on rather than restored, since going back to an old number could match
  // code decoded from other contents.
  ++flash_generation_;
  sram_ = sram;
  sram_at_zero_ = sram_at_zero;
  bus_error_ = bus_error;
  device_accesses_ = accesses;
}
}  // namespace sim
