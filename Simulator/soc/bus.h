// The chip's memory map: flash, SRAM, the boot alias at 0 and the peripheral windows.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "soc/mmio.h"

namespace sim {
class StateWriter;
class StateReader;
}  // namespace sim

namespace sim {

// Raised by load() for bytes that do not fit flash or SRAM.
class BusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Little-endian memory with the core's view of it. Flash and SRAM are plain arrays reached
// inline; device windows and the boot alias go through the out-of-line slow path. The core
// checks alignment itself; the bus only answers "mapped or not" (false = bus fault).
class Bus {
 public:
  static constexpr std::uint32_t kFlashBase = 0x0800'0000;
  static constexpr std::uint32_t kFlashSize = 64 * 1024;
  static constexpr std::uint32_t kSramBase = 0x2000'0000;
  static constexpr std::uint32_t kSramSize = 8 * 1024;
  static constexpr std::uint32_t kAliasSize = 64 * 1024;  // boot alias window at 0
  static constexpr std::uint32_t kScsBase = 0xE000'E000;  // core's system control space
  static constexpr std::uint32_t kScsSize = 0x1000;

  Bus();

  // Boot alias: flash at reset; SRAM while the SYSCFG memory mode selects it.
  void set_sram_at_zero(bool on) { sram_at_zero_ = on; }
  bool sram_at_zero() const { return sram_at_zero_; }

  // Routes [base, base + size) to `dev` (offsets relative to base). Windows must not overlap
  // each other or memory (std::invalid_argument otherwise). The device must outlive the bus.
  void map_device(std::uint32_t base, std::uint32_t size, MmioDevice* dev);
  // Called before every device-window access (the core brings the clock of record up to date).
  using AccessHook = void (*)(void* ctx);
  void set_device_access_hook(AccessHook hook, void* ctx) {
    hook_ = hook;
    hook_ctx_ = ctx;
  }
  // Reads and writes through device windows so far (the core's; peeks included).
  std::uint64_t device_accesses() const { return device_accesses_; }
  // A device may call this during read()/write() to make the access a bus fault.
  void signal_bus_error() { bus_error_ = true; }

  // --- Loader / test access (no side effects on memory devices) ---
  // Copies bytes into flash or SRAM (the whole range must lie in one of them); BusError if not.
  void load(std::uint32_t addr, std::span<const std::uint8_t> bytes);
  // Word at addr from flash, SRAM or the alias (no side effects); device windows are read
  // through their read(). Empty when unmapped or unaligned.
  std::optional<std::uint32_t> peek32(std::uint32_t addr);
  std::optional<std::uint8_t> peek8(std::uint32_t addr) const;
  // A debugger's read: memory as peek8, device registers through their peek() (no side
  // effects, no reports). False when a byte is unmapped.
  bool debug_read(std::uint32_t addr, std::span<std::uint8_t> out) const;
  // A debugger's write: flash and SRAM take the bytes as they are (flash as a programmer
  // writes it); device registers get real writes, with their side effects, in the widest
  // accesses the range allows. The first address that takes no write, none when all did.
  std::optional<std::uint32_t> debug_write(std::uint32_t addr, std::span<const std::uint8_t> data);
  // SRAM content from a deterministic pseudo-random stream (power-up garbage).
  void fill_sram(std::uint64_t seed);
  // Flash erased (0xFF) and SRAM zeroed; device mappings stay.
  void clear_memory();
  std::span<const std::uint8_t> flash() const { return flash_; }
  // Changes whenever flash content may have (load, clear_memory): decoded code is stale then.
  std::uint64_t flash_generation() const { return flash_generation_; }
  std::span<std::uint8_t> sram() { return sram_; }

  // Memories and counters as data: flash up to its last programmed byte (the rest is erased),
  // SRAM, the boot alias and the device access count. A load makes decoded code stale (the
  // flash generation moves on); mappings and the access hook are wiring and stay.
  void save_state(StateWriter& w) const;
  void load_state(StateReader& r);

  // --- Core access (aligned addresses; false = bus fault) ---
  bool read32(std::uint32_t a, std::uint32_t& v) {
    if (const std::uint32_t o = a - kSramBase; o < kSramSize) {
      v = ld32(&sram_[o]);
      return true;
    }
    if (const std::uint32_t o = a - kFlashBase; o < kFlashSize) {
      v = ld32(&flash_[o]);
      return true;
    }
    return slow_read(a, 4, v);
  }
  bool read16(std::uint32_t a, std::uint32_t& v) {
    if (const std::uint32_t o = a - kSramBase; o < kSramSize) {
      v = ld16(&sram_[o]);
      return true;
    }
    if (const std::uint32_t o = a - kFlashBase; o < kFlashSize) {
      v = ld16(&flash_[o]);
      return true;
    }
    return slow_read(a, 2, v);
  }
  bool read8(std::uint32_t a, std::uint32_t& v) {
    if (const std::uint32_t o = a - kSramBase; o < kSramSize) {
      v = sram_[o];
      return true;
    }
    if (const std::uint32_t o = a - kFlashBase; o < kFlashSize) {
      v = flash_[o];
      return true;
    }
    return slow_read(a, 1, v);
  }
  bool write32(std::uint32_t a, std::uint32_t v) {
    if (const std::uint32_t o = a - kSramBase; o < kSramSize) {
      st32(&sram_[o], v);
      return true;
    }
    return slow_write(a, 4, v);
  }
  bool write16(std::uint32_t a, std::uint32_t v) {
    if (const std::uint32_t o = a - kSramBase; o < kSramSize) {
      st16(&sram_[o], v);
      return true;
    }
    return slow_write(a, 2, v);
  }
  bool write8(std::uint32_t a, std::uint32_t v) {
    if (const std::uint32_t o = a - kSramBase; o < kSramSize) {
      sram_[o] = static_cast<std::uint8_t>(v);
      return true;
    }
    return slow_write(a, 1, v);
  }
  // Instruction fetch: flash, SRAM and the alias only (device space never executes).
  bool fetch16(std::uint32_t a, std::uint16_t& op) {
    if (const std::uint32_t o = a - kFlashBase; o < kFlashSize) {
      op = static_cast<std::uint16_t>(ld16(&flash_[o]));
      return true;
    }
    if (const std::uint32_t o = a - kSramBase; o < kSramSize) {
      op = static_cast<std::uint16_t>(ld16(&sram_[o]));
      return true;
    }
    return slow_fetch(a, op);
  }

 private:
  static std::uint32_t ld32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static std::uint32_t ld16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  static void st32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
  static void st16(std::uint8_t* p, std::uint32_t v) {
    const auto h = static_cast<std::uint16_t>(v);
    std::memcpy(p, &h, 2);
  }

  struct Window {
    std::uint32_t base, size;
    MmioDevice* dev;
  };
  // Memory behind the alias at offset o, nullptr when o is outside the aliased memory.
  std::uint8_t* alias(std::uint32_t o, unsigned size);
  const Window* find(std::uint32_t a) const;
  bool slow_read(std::uint32_t a, unsigned size, std::uint32_t& v);
  bool slow_write(std::uint32_t a, unsigned size, std::uint32_t v);
  bool slow_fetch(std::uint32_t a, std::uint16_t& op);

  std::array<std::uint8_t, kFlashSize> flash_;
  std::uint64_t flash_generation_ = 0;
  std::array<std::uint8_t, kSramSize> sram_;
  std::vector<Window> windows_;
  bool sram_at_zero_ = false;
  bool bus_error_ = false;
  AccessHook hook_ = nullptr;
  void* hook_ctx_ = nullptr;
  std::uint64_t device_accesses_ = 0;
};

}  // namespace sim
