// libFuzzer target: the ELF loader on arbitrary bytes must reject or load, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "soc/bus.h"
#include "soc/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const sim::ElfImage img = sim::parse_elf(std::span(data, size), "fuzz.elf");
    sim::Bus bus;
    sim::load_images(bus, std::span(&img, 1));
    (void)sim::find_symbol(std::span(&img, 1), "main");
  } catch (const sim::ElfError&) {
    // Rejected with a message: the expected outcome for most inputs.
  }
  return 0;
}
