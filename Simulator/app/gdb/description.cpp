// The target description and the memory map gdb reads through qXfer.
#include "app/gdb/description.h"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace sim::gdb {
namespace {

// One table of address ranges drives both the memory map sent to gdb and the flash lookup, so a
// range changed here changes in both. The register description is built separately, from fixed
// text and a loop, and shares nothing with the table. No function here keeps state, so they can be
// called in any order.
constexpr std::array kRegions = {
    Region{Region::Kind::Ram, 0x0000'0000, 0x1'0000},           // boot alias: flash or SRAM
    Region{Region::Kind::Flash, 0x0800'0000, 0x1'0000, 0x400},  // main flash, 1 KiB pages
    Region{Region::Kind::Rom, 0x1FFF'EC00, 0xC10},              // system memory, option bytes
    Region{Region::Kind::Ram, 0x2000'0000, 0x2000},             // SRAM
    Region{Region::Kind::Ram, 0x4000'0000, 0x0800'2000},        // APB, AHB, GPIO ports
    Region{Region::Kind::Ram, 0xE000'0000, 0x10'0000},          // private peripheral bus
};

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const Region> memory_regions() {
  return kRegions;
}

// The kind is tested as well as the range: address 0 lies in the boot alias, listed as Ram, so it
// yields null even when flash is mapped there.
const Region* flash_region(std::uint32_t address, std::uint32_t size) {
  for (const Region& r : kRegions)
    if (r.kind == Region::Kind::Flash && r.contains(address, size)) return &r;
  return nullptr;
}

// Order matters: only r0 carries a regnum, and gdb numbers each later register one higher, giving
// sp 13, pc 15, xpsr 16, msp 17 and control 20. Inserting or moving an entry renumbers those after
// it.
std::string target_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n"
      "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (int i = 0; i <= 12; ++i)
    x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" type=\"uint32\"" +
         (i == 0 ? " regnum=\"0\"" : "") + "/>\n";
  x += "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
       "<reg name=\"lr\" bitsize=\"32\" type=\"uint32\"/>\n"
       "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
       "<reg name=\"xpsr\" bitsize=\"32\" type=\"uint32\"/>\n"
       "</feature>\n"
       "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
       "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
       "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
       "<reg name=\"primask\" bitsize=\"32\" type=\"uint32\" group=\"system\"/>\n"
       "<reg name=\"control\" bitsize=\"32\" type=\"uint32\" group=\"system\"/>\n"
       "</feature>\n"
       "</target>\n";
  return x;
}

std::string memory_map_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  char buf[160];
  for (const Region& r : kRegions) {
    const char* kind = r.kind == Region::Kind::Flash ? "flash"
                       : r.kind == Region::Kind::Rom ? "rom"
                                                     : "ram";
    // The tag is left open here because only flash needs a child element, its erase block size;
    // the branches below close it.
    std::snprintf(buf, sizeof buf,
                  "<memory type=\"%s\" start=\"0x%08" PRIx32 "\" length=\"0x%" PRIx32 "\"", kind,
                  r.start, r.length);
    x += buf;
    if (r.kind == Region::Kind::Flash) {
      std::snprintf(buf, sizeof buf,
                    "><property name=\"blocksize\">0x%" PRIx32 "</property></memory>\n",
                    r.blocksize);
      x += buf;
    } else {
      x += "/>\n";
    }
  }
  return x + "</memory-map>\n";
}

}  // namespace sim::gdb
