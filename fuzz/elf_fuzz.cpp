// libFuzzer target: the ELF loader on arbitrary bytes must reject or load, never crash, and
// never hold more segment bytes than the chip's memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "soc/bus.h"
#include "soc/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const sim::ElfImage img = sim::parse_elf(std::span(data, size), "fuzz.elf");
    // What a parsed image holds is bounded by the memory map, whatever the file claims.
    std::size_t held = 0;
    for (const sim::ElfSegment& s : img.segments) held += s.bytes.size();
    if (held > sim::Bus::kFlashSize + sim::Bus::kSramSize) std::abort();
    sim::Bus bus;
    sim::load_images(bus, std::span(&img, 1));
    (void)sim::find_symbol(std::span(&img, 1), "main");
  } catch (const sim::ElfError&) {
    // Rejected with a message: the expected outcome for most inputs.
  }
  return 0;
}
