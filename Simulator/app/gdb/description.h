// What gdb is told about the chip: the register set (target.xml) and the memory map.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim::gdb {

struct Region {
  enum class Kind { Ram, Rom, Flash };
  Kind kind;
  std::uint32_t start;
  std::uint32_t length;
  std::uint32_t blocksize = 0;  // flash: the erase unit
  bool contains(std::uint32_t address, std::uint32_t size) const {
    return address >= start && address - start <= length && size <= length - (address - start);
  }
};

// The chip's regions as gdb sees them. Flash is programmed through vFlash packets; the boot
// alias at 0 and the device regions are "ram" so that gdb reads and writes them freely.
std::span<const Region> memory_regions();
// The flash region `[address, address + size)` lies in; nullptr if none holds it whole.
const Region* flash_region(std::uint32_t address, std::uint32_t size);

std::string target_xml();
std::string memory_map_xml();

}  // namespace sim::gdb
