// Flash decoded into blocks for the run loop: each halfword decoded once, branches linked to
// their target's block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cpu/breakpoints.h"

namespace sim {

// An instruction as the run loop runs it. A block is a header, its instructions and an end
// entry, one after the other (built by the helpers in run_cases.h).
struct DecodedOp {
  const DecodedOp* target;  // B, B (cond), BL: the target's block header, once looked up
  // The instruction's address + 2 (pc while it runs); in an end entry the address to go on at,
  // in a header the block's own address.
  std::uint32_t next;
  std::uint16_t op;          // the halfword
  std::uint8_t run_case;     // the run loop's case for it (cases::kCase..., kIdx_...)
  std::uint8_t fast_cycles;  // cycles of the fast instructions that follow, to the next look
  std::uint8_t position;     // 1 for a block's first instruction, and on; end: count + 1
  std::uint16_t op2;         // a 32-bit instruction's second halfword (in a block)
  std::uint32_t literal;     // a literal load's word (in a block)
};

// Flash changes only through the loader, between runs, so each halfword is decoded once. The
// table maps a flash halfword to the block that starts there (null: not decoded yet). Entries
// live in one fixed array, so that branches link straight to their target's header; when it is
// full, decode_block() returns null (the code runs one instruction at a time) and the cache is
// stale: it starts over at the next run. Code elsewhere (SRAM, the boot alias) is decoded as it
// runs, one instruction at a time, so a store there needs no invalidation.
class DecodedFlash {
 public:
  static constexpr unsigned kMaxBlock = 64;           // instructions in one block
  static constexpr std::size_t kCapacity = 1u << 18;  // entries of all blocks

  // One instruction (not in a block), and the end entry after `count` instructions going on
  // at `next`. Out of line: the run loop is faster with them so (single instructions are rare).
  static DecodedOp decode(std::uint16_t op, std::uint32_t addr);
  static DecodedOp end_entry(std::uint32_t next, unsigned count);

  // Whether the blocks still hold for flash of this generation (Bus::flash_generation()).
  bool current(std::uint64_t flash_generation) const {
    return !stale_ && generation_ == flash_generation;
  }
  // Start over at the next run (new breakpoints, a loaded state).
  void mark_stale() { stale_ = true; }
  // Drops every block: the cache then holds for flash of this generation.
  void clear(std::uint64_t flash_generation);
  // The block header by flash halfword index; null: none yet.
  DecodedOp* const* blocks() const { return block_of_.data(); }
  // Decodes the block at pc (in flash); null when the cache is full or pc is a breakpoint.
  // A breakpoint starts no block and ends the one before it.
  DecodedOp* decode_block(std::uint32_t pc, std::span<const std::uint8_t> flash,
                          const BreakpointSet& breakpoints);

 private:
  std::vector<DecodedOp*> block_of_;  // flash halfword -> its block's header
  std::unique_ptr<DecodedOp[]> ops_;
  std::size_t used_ = 0;
  std::uint32_t first_set_ = 0, last_set_ = 0;  // the block_of_ entries set
  bool stale_ = false;
  std::uint64_t generation_ = ~std::uint64_t{0};  // the flash content the blocks were made from
};

}  // namespace sim
