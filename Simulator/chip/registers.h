// The chip's device registers by name ("TIM6.SR"), from the register tables the models run on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "periph/device.h"

namespace sim {

class Chip;

// A modelled block: its name, where it answers and its register table.
struct RegisterBlock {
  std::string name;  // "TIM6", "GPIOC", "SysTick"
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::span<const Reg> regs;
};

// One register of a block.
struct NamedRegister {
  std::string block;
  const Reg* reg = nullptr;
  std::uint32_t address = 0;
  std::string name() const { return block + "." + reg->name; }
};

// Every modelled block of the chip: the peripherals in address order, then the core's
// system control space (SysTick, NVIC, SCB).
std::vector<RegisterBlock> register_blocks(Chip& chip);

// Whether `text` has the form BLOCK.REG (letters, digits and '_' around one dot).
bool looks_like_register(std::string_view text);

// The register `text` names, BLOCK.REG in any case ("tim6.sr" is TIM6.SR); none when the
// block or the register is unknown (register_problem says which).
std::optional<NamedRegister> find_register(Chip& chip, std::string_view text);
// Why find_register found nothing for `text`: the unknown block (with the known ones) or the
// unknown register (with the block's registers).
std::string register_problem(Chip& chip, std::string_view text);

}  // namespace sim
