// The linked chip images the image tests read, loaded once from the firmware build tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf32.h"

inline constexpr uint32_t kImageBase = 0x08004000;
inline constexpr uint32_t kFlashEnd = 0x08010000;
inline constexpr uint32_t kSramBase = 0x20000000;
inline constexpr uint32_t kImageRam = 0x200000C0;
inline constexpr uint32_t kSramEnd = 0x20002000;

// Loads an ELF of the firmware build tree or fails the test, naming the file and the fix.
const Elf32& firmware_elf();
const Elf32& starter_elf();
// A file of the firmware build tree, whole; fails the test when it cannot be read.
std::vector<uint8_t> build_file(const std::string& name);

// Address of a defined symbol, failing the test when it is missing.
uint32_t address_of(const Elf32& elf, const std::string& name);
