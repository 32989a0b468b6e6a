// Flash decoded into blocks: the block builder and the cache's bookkeeping.
#include "cpu/decoded_flash.h"

#include <algorithm>
#include <cstring>

#include "cpu/run_cases.h"
#include "cpu/thumb_fields.h"
#include "soc/bus.h"

namespace sim {

using namespace cases;

DecodedOp DecodedFlash::decode(std::uint16_t op, std::uint32_t addr) {
  return {nullptr, addr + 2, op, case_of(op), 0, 1, 0, 0};
}

DecodedOp DecodedFlash::end_entry(std::uint32_t next, unsigned count) {
  return {nullptr, next, 0, kCaseEnd, 0, static_cast<std::uint8_t>(count + 1), 0, 0};
}

void DecodedFlash::clear(std::uint64_t flash_generation) {
  if (!ops_) {
    ops_.reset(new DecodedOp[kCapacity]);  // untouched entries cost no memory
    block_of_.assign(Bus::kFlashSize / 2, nullptr);
  } else if (first_set_ <= last_set_) {  // only what was set (a reload may be small)
    std::fill(block_of_.begin() + first_set_, block_of_.begin() + last_set_ + 1, nullptr);
  }
  first_set_ = Bus::kFlashSize / 2;
  last_set_ = 0;
  used_ = 0;
  stale_ = false;
  generation_ = flash_generation;
}

// A header, whose fast_cycles is the cycles of the fast or bcond instructions that open the
// block; the instructions; an end entry with the address after them.
DecodedOp* DecodedFlash::decode_block(std::uint32_t pc, std::span<const std::uint8_t> flash,
                                      const BreakpointSet& breakpoints) {
  if (breakpoints.contains(pc)) return nullptr;  // runs one instruction at a time, checked there
  if (kCapacity - used_ < kMaxBlock + 2) {
    stale_ = true;
    return nullptr;
  }
  DecodedOp* const head = &ops_[used_];
  DecodedOp* d = head;
  *d = {nullptr, pc, 0, kCaseEnd, 0, 0, 0, 0};
  DecodedOp* look = d;  // the entry whose fast_cycles counts the run that follows
  const std::uint8_t* const bytes = flash.data();
  std::uint32_t a = pc;
  for (unsigned n = 0; n < kMaxBlock && a - Bus::kFlashBase < Bus::kFlashSize; ++n) {
    if (n > 0 && breakpoints.contains(a)) break;
    std::uint16_t op;
    std::memcpy(&op, bytes + (a - Bus::kFlashBase), 2);
    *++d = decode(op, a);
    d->position = static_cast<std::uint8_t>(n + 1);
    a += 2;
    if (d->run_case == kIdx_thumb32 && a - Bus::kFlashBase < Bus::kFlashSize) {
      std::memcpy(&d->op2, bytes + (a - Bus::kFlashBase), 2);
      if (decode::lookup32(op, d->op2) == decode::kIdx32_thumb32_BL) d->run_case = kCaseBL;
    } else if (d->run_case == kIdx_thumb16_LDR_lit) {
      const std::uint32_t lit = thumb::pc_relative(a + 2, op);
      if (lit - Bus::kFlashBase < Bus::kFlashSize) {
        std::memcpy(&d->literal, bytes + (lit - Bus::kFlashBase), 4);
        d->run_case = kCaseLdrConst;
      }
    }
    const CaseKind kind = kCaseKind[d->run_case];
    if (kind == CaseKind::fast || kind == CaseKind::bcond)
      look->fast_cycles =
          static_cast<std::uint8_t>(look->fast_cycles + (d->run_case == kCaseLdrConst ? 2 : 1));
    else
      look = d;
    if (ends_block(d->run_case, op)) break;
  }
  const auto count = static_cast<unsigned>(d - head);
  *++d = end_entry(a, count);
  used_ += count + 2u;
  const std::uint32_t slot = (pc - Bus::kFlashBase) >> 1;
  block_of_[slot] = head;
  first_set_ = std::min(first_set_, slot);
  last_set_ = std::max(last_set_, slot);
  return head;
}

}  // namespace sim
