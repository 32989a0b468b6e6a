// Register lookup by BLOCK.REG over the models' own tables.
#include "chip/registers.h"

#include <algorithm>
#include <cctype>

#include "chip/chip.h"

namespace sim {
namespace {

// Resolves BLOCK.REG text against a list of blocks that register_blocks builds afresh from the
// chip on each lookup. find_register and register_problem both split the text at its first dot and
// match the block through find_block, so they agree on which half is unknown. Names compare
// without regard to case and must have equal length, so a prefix does not match.
// looks_like_register checks the form alone and needs no chip.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// The result points into `blocks`, so it is valid only while the caller keeps that vector alive
// and unchanged.
const RegisterBlock* find_block(const std::vector<RegisterBlock>& blocks, std::string_view name) {
  for (const RegisterBlock& b : blocks)
    if (same_name(b.name, name)) return &b;
  return nullptr;
}

}  // namespace

std::vector<RegisterBlock> register_blocks(Chip& chip) {
  std::vector<RegisterBlock> out;
  for (const Peripherals::Device& d : chip.peripherals().devices())
    out.push_back({d.name, d.base, d.size, d.model->registers()});
  // Sorted before the core's blocks are appended, which keeps those last whatever their addresses.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
  out.push_back({"SysTick", SysTick::kBase, SysTick::kSize, chip.systick().registers()});
  out.push_back({"NVIC", Nvic::kBase, Nvic::kSize, chip.nvic().registers()});
  out.push_back({"SCB", Scb::kBase, Scb::kSize, chip.scb().registers()});
  return out;
}

bool looks_like_register(std::string_view text) {
  const auto dot = text.find('.');
  // Both halves must be non-empty: ".SR" has its dot at 0, and "TIM6." has it at 4 with size 5.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  // A leading digit would let a number such as "1.5" pass as a register.
  if (std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i != dot && !std::isalnum(c) && c != '_') return false;
  }
  return text.find('.', dot + 1) == std::string_view::npos;
}

std::optional<NamedRegister> find_register(Chip& chip, std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto blocks = register_blocks(chip);
  const RegisterBlock* b = find_block(blocks, text.substr(0, dot));
  if (b == nullptr) return std::nullopt;
  // The block list dies on return, so the block's name is copied out; `reg` points at the table
  // entry behind the span, not into the list. Base 0x1000 and offset 0x10 give address 0x1010.
  for (const Reg& r : b->regs)
    if (same_name(r.name, text.substr(dot + 1)))
      return NamedRegister{b->name, &r, b->base + r.offset};
  return std::nullopt;
}

// Meant for text find_register has rejected: once the block is found, the register is reported as
// missing without being looked up again.
std::string register_problem(Chip& chip, std::string_view text) {
  const auto dot = text.find('.');
  std::string msg;
  if (dot == std::string_view::npos) {
    msg.append("\"").append(text).append("\" is not BLOCK.REG");
    return msg;
  }
  const auto blocks = register_blocks(chip);
  const RegisterBlock* b = find_block(blocks, text.substr(0, dot));
  std::string known;
  if (b == nullptr) {
    for (const RegisterBlock& k : blocks) known.append(known.empty() ? "" : ", ").append(k.name);
    msg.append("no register block \"").append(text.substr(0, dot)).append("\"");
    msg.append("; the modelled blocks are ").append(known);
    return msg;
  }
  for (const Reg& r : b->regs) known.append(known.empty() ? "" : ", ").append(r.name);
  msg.append(b->name).append(" has no register \"").append(text.substr(dot + 1)).append("\"");
  msg.append("; its registers are ").append(known);
  return msg;
}

}  // namespace sim
