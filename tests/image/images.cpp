// Loads the chip images once per test binary, with a clear failure when one is missing.
#include "images.h"

#include <fstream>
#include <iterator>
#include <memory>

namespace {

// Supplies the tests with parsed ELFs, raw build files and symbol addresses, and records a test
// failure when one is missing. Parsed ELFs are cached by path and held through pointers, so
// references already handed out stay valid when the vector grows. A failed load is not cached: it
// returns a shared empty Elf32, and the next request tries again.
const Elf32& load_or_fail(const char* path) {
  static std::vector<std::pair<std::string, std::unique_ptr<Elf32>>> cache;
  for (auto& [p, elf] : cache) {
    if (p == path) return *elf;
  }
  std::string error;
  std::optional<Elf32> elf = Elf32::load(path, error);
  if (!elf) {
    ADD_FAILURE() << error << "\n  build the chip images first: cmake --preset firmware && "
                  << "cmake --build build/firmware (or set FIRMWARE_BUILD_DIR)";
    static const Elf32 empty{};
    return empty;
  }
  cache.emplace_back(path, std::make_unique<Elf32>(std::move(*elf)));
  return *cache.back().second;
}

}  // namespace

const Elf32& firmware_elf() {
  return load_or_fail(FIRMWARE_ELF);
}
const Elf32& starter_elf() {
  return load_or_fail(STARTER_ELF);
}

std::vector<uint8_t> build_file(const std::string& name) {
  const std::string path = std::string(FIRMWARE_BUILD_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << path << ": cannot open; build the chip images first";
    return {};
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t address_of(const Elf32& elf, const std::string& name) {
  const ElfSymbol* sym = elf.symbol(name);
  if (sym == nullptr) {
    ADD_FAILURE() << "symbol " << name << " is not defined in the image";
    // ADD_FAILURE does not end the test, so the caller carries on with address 0.
    return 0;
  }
  return sym->value;
}
