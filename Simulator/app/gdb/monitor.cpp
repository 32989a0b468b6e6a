// The monitor commands, parsed here and carried out through the target's hooks.
#include "app/gdb/monitor.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "chip/registers.h"

namespace sim::gdb {
namespace {

// Turns one line of text into an action on the target and a printable answer. run_monitor trims
// the line, cuts off the first word and compares it with the command names; peek and uart_rx do
// the longer work on the trimmed remainder. Bad input comes back as a result with ok false,
// usually built by fail, and parse errors are caught on the way and reworded as such results.
// Nothing is kept here between calls: lasting effects live in the target.
constexpr std::string_view kHelp =
    "monitor commands:\n"
    "  help                     this list\n"
    "  time                     simulated time, cycles and instructions so far\n"
    "  reset                    reset the chip, flash kept (what load programmed); halts at\n"
    "                           the reset vector (then: maintenance flush register-cache)\n"
    "  reload                   load the images from their files again, then reset\n"
    "  peek ADDR|SYMBOL|BLOCK.REG[:WORDS]\n"
    "                           words of memory or device registers (TIM6.SR), read without\n"
    "                           side effects\n"
    "  uart-rx BYTES            the serial peer sends BYTES from now on, e.g. 41,42f,00b\n"
    "                           (f framing error, n noise, b break)\n"
    "  history                  the simulated time reverse execution can go back over, and\n"
    "                           the memory its checkpoints take\n";

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

// Adds the line end itself, so callers pass their message without one.
MonitorResult fail(std::string why) {
  return {std::move(why) + "\n", false};
}

MonitorResult peek(Target& target, std::string_view arg) {
  Peek p;
  try {
    p = parse_peek(arg);
  } catch (const ParseError& e) {
    return fail(e.what());
  }
  std::uint32_t address = 0;
  std::string problem;
  // A literal address wins, then a device register, then a firmware symbol, so a register hides a
  // symbol of the same name. The register lookup's complaint is held in problem and shown only if
  // the symbol lookup fails too and the name has the look of a register.
  if (p.address) {
    address = *p.address;
  } else if (const auto r = target.register_address(p.symbol, problem)) {
    address = *r;
  } else if (const auto a = target.symbol_address(p.symbol)) {
    address = *a;
  } else if (looks_like_register(p.symbol)) {
    return fail("peek: " + problem);
  } else {
    return fail("peek: no symbol \"" + p.symbol + "\" in the firmware");
  }
  // The sum is done in 64 bits, where it cannot wrap. One word at 0xFFFFFFFC ends exactly at the
  // limit and passes; two words there are refused, which keeps the 32-bit additions in the loop
  // below from wrapping to 0.
  if (address + 4ull * p.words > 0x1'0000'0000ull)
    return fail("peek: the words run past the end of memory");
  std::string out;
  for (unsigned i = 0; i < p.words; ++i) {
    const std::uint32_t a = address + 4 * i;
    std::array<std::uint8_t, 4> b{};
    if (!target.read_memory(a, b)) return {out + "peek: " + hex32(a) + " is not mapped\n", false};
    // Bytes are little-endian: 78 56 34 12 gives 0x12345678. The top byte is widened first because
    // shifting it as an int could reach the sign bit.
    const std::uint32_t v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    // Four words make a row, so word 4 starts a new line labelled with address + 16.
    if (i % 4 == 0) {
      if (i) out += '\n';
      out += hex32(a);
      out += ':';
    }
    out += ' ';
    out += hex32(v);
  }
  return {out + "\n", true};
}

MonitorResult uart_rx(Target& target, std::string_view arg) {
  if (arg.empty()) return fail("uart-rx: expected BYTES, e.g. uart-rx 41,42f,00b");
  UartRx rx;
  // The command line's parser reads AT:BYTES; the peer sends from now on, so AT is zero.
  const std::string prefix = "0s:";
  try {
    rx = parse_uart_rx(prefix + std::string(arg));
  } catch (const ParseError& e) {
    std::string why = e.what();
    // The parser may quote the text it was given, including the prefix the user never typed.
    // Erasing from at + 1 keeps the opening quote.
    if (const auto at = why.find("\"" + prefix); at != std::string::npos)
      why.erase(at + 1, prefix.size());
    return fail("uart-rx: " + why);
  }
  try {
    target.uart_rx(rx.bytes);
  } catch (const std::runtime_error& e) {
    return fail(std::string("uart-rx: ") + e.what());
  }
  return {"uart-rx: the peer sends " + std::to_string(rx.bytes.size()) + " byte" +
              (rx.bytes.size() == 1 ? "" : "s") + " from now on\n",
          true};
}

}  // namespace

MonitorResult run_monitor(Target& target, std::string_view line) {
  line = trim(line);
  const std::size_t space = line.find_first_of(" \t");
  const std::string_view word = line.substr(0, space);
  const std::string_view arg =
      space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));
  if (word.empty() || word == "help") return {std::string(kHelp), true};
  if (word == "time") {
    const Clock c = target.clock();
    return {"simulated time " + format_seconds(c.time) + ", " + std::to_string(c.cycles) +
                " cycles, " + std::to_string(c.instructions) + " instructions\n",
            true};
  }
  if (word == "reset" || word == "reload") {
    if (word == "reload") {
      try {
        // A failed reload returns from the catch, so the success message below is not reached.
        target.reload();
      } catch (const std::exception& e) {
        return fail(std::string("reload: ") + e.what());
      }
    } else {
      target.reset();
    }
    return {std::string(word == "reload" ? "images reloaded, reset" : "reset, flash kept") +
                "; halted at the reset vector, pc " + hex32(target.read_register(Reg::Pc)) +
                " (maintenance flush register-cache makes gdb reread the registers)\n",
            true};
  }
  if (word == "peek") return peek(target, arg);
  if (word == "uart-rx") return uart_rx(target, arg);
  // Without recorded history the summary is still printed, but the command counts as failed.
  if (word == "history") return {target.history_summary(), target.records_history()};
  return fail("unknown monitor command \"" + std::string(word) + "\"; monitor help lists them");
}

}  // namespace sim::gdb
