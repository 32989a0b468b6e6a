// Writes a CMSIS-SVD description of the modelled chip from the simulator's register tables.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "chip/chip.h"
#include "chip/registers.h"

namespace {

// Builds one XML text from the simulator's own register tables, written front to back to the file
// named on the command line. main writes the device header, then a peripheral element for each
// block that sim::register_blocks returns for a fresh chip, and write_register fills in that
// block's registers. The elements are nested by hand, so the order of the writes is what keeps the
// XML well formed. Base addresses, reset values and masks share one eight-digit hex form; offsets
// and sizes are printed unpadded.
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIX32, v);
  return buf;
}

// The access of a register as a whole: bits software can only read or only write, else both.
const char* access(const sim::Reg& r) {
  // Without the zero test a register with no bits would pass as read-only, since 0 == 0. One bit
  // outside the mask is enough to fail: bits 0xFF with read_only 0x0F falls through.
  if (r.bits != 0 && (r.read_only & r.bits) == r.bits) return "read-only";
  if (r.bits != 0 && (r.write_only & r.bits) == r.bits) return "write-only";
  return "read-write";
}

// The reset mask is the set of modelled bits, so a reader ignores the reset value elsewhere. The
// clear-on-write element needs an exact match with the writable bits: bits 0x1F, read_only 0x10
// and rc_w1 0x0F give oneToClear, while rc_w1 0x07 leaves the element out.
void write_register(std::FILE* out, const sim::Reg& r) {
  std::fprintf(out,
               "        <register>\n"
               "          <name>%s</name>\n"
               "          <description>%s</description>\n"
               "          <addressOffset>0x%" PRIX32
               "</addressOffset>\n"
               "          <size>32</size>\n"
               "          <access>%s</access>\n"
               "          <resetValue>%s</resetValue>\n"
               "          <resetMask>%s</resetMask>\n",
               r.name, r.name, r.offset, access(r), hex(r.reset).c_str(), hex(r.bits).c_str());
  // Bits that clear on a written 1 (or 0) make the register's write semantics.
  if (r.rc_w1 != 0 && r.rc_w1 == (r.bits & ~r.read_only))
    std::fputs("          <modifiedWriteValues>oneToClear</modifiedWriteValues>\n", out);
  else if (r.rc_w0 != 0 && r.rc_w0 == (r.bits & ~r.read_only))
    std::fputs("          <modifiedWriteValues>zeroToClear</modifiedWriteValues>\n", out);
  std::fputs("        </register>\n", out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: chip_svd OUT.svd\n");
    return 2;
  }
  // Mode "w" empties an existing file at once, before any register is looked up.
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  sim::Chip chip;
  std::fputs(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
      "  <name>STM32F030C8_boardsim</name>\n"
      "  <version>1.0</version>\n"
      "  <description>STM32F030C8 as boardsim models it: the modelled blocks and their "
      "registers</description>\n"
      "  <cpu>\n"
      "    <name>CM0</name>\n"
      "    <revision>r0p0</revision>\n"
      "    <endian>little</endian>\n"
      "    <mpuPresent>false</mpuPresent>\n"
      "    <fpuPresent>false</fpuPresent>\n"
      "    <nvicPrioBits>2</nvicPrioBits>\n"
      "    <vendorSystickConfig>false</vendorSystickConfig>\n"
      "  </cpu>\n"
      "  <addressUnitBits>8</addressUnitBits>\n"
      "  <width>32</width>\n"
      "  <size>32</size>\n"
      "  <access>read-write</access>\n"
      "  <peripherals>\n",
      out);
  for (const sim::RegisterBlock& b : sim::register_blocks(chip)) {
    std::fprintf(out,
                 "    <peripheral>\n"
                 "      <name>%s</name>\n"
                 "      <description>%s</description>\n"
                 "      <baseAddress>%s</baseAddress>\n"
                 "      <addressBlock>\n"
                 "        <offset>0x0</offset>\n"
                 "        <size>0x%" PRIX32
                 "</size>\n"
                 "        <usage>registers</usage>\n"
                 "      </addressBlock>\n"
                 "      <registers>\n",
                 b.name.c_str(), b.name.c_str(), hex(b.base).c_str(), b.size);
    for (const sim::Reg& r : b.regs) write_register(out, r);
    std::fputs("      </registers>\n    </peripheral>\n", out);
  }
  std::fputs("  </peripherals>\n</device>\n", out);
  // Output is buffered, so a full disk may show up only when fclose flushes the rest; that too
  // exits 1.
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
