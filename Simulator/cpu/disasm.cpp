// Thumb disassembly from the decode table's format strings.
#include "cpu/disasm.h"

#include <cstdio>
#include <cstring>

#include "cpu/decode.h"

namespace sim {

namespace {

// Turns one Thumb instruction into text by walking the format string of its table entry: plain
// characters are copied, and a {key} is replaced by an operand cut out of the opcode.
// disassemble() does the walk for the 16-bit table and passes the {t32} key to thumb32(), which
// repeats it with the 32-bit table and both halfwords. No state is kept between calls, so the text
// depends only on the arguments and the decode tables.
const char* reg_name(unsigned r) {
  static const char* const kNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                         "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  return kNames[r & 15];
}

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// The low bits come from 'r'; 'm' adds lr and 'p' adds pc, each read only when the pattern has
// that letter. With r = 0x10 and m = 1 the mask is 0x4010, printed as {r4, lr}.
std::string reg_list(const char* pat, std::uint16_t op) {
  std::uint32_t list = decode::field(pat, 'r', op);
  if (std::strchr(pat, 'm') && decode::field(pat, 'm', op)) list |= 1u << 14;
  if (std::strchr(pat, 'p') && decode::field(pat, 'p', op)) list |= 1u << 15;
  std::string s = "{";
  for (unsigned r = 0; r < 16; ++r) {
    if (!(list >> r & 1)) continue;
    if (s.size() > 1) s += ", ";
    s += reg_name(r);
  }
  return s + "}";
}

std::string sysreg(unsigned sysm) {
  switch (sysm) {
    case 0:
      return "apsr";
    case 1:
      return "iapsr";
    case 2:
      return "eapsr";
    case 3:
      return "xpsr";
    case 5:
      return "ipsr";
    case 6:
      return "epsr";
    case 7:
      return "iepsr";
    case 8:
      return "msp";
    case 9:
      return "psp";
    case 16:
      return "primask";
    case 20:
      return "control";
    default:
      return "sysm" + std::to_string(sysm);
  }
}

// BL's offset: S:I1:I2:imm10:imm11:0 with I = NOT(J XOR S).
std::uint32_t bl_offset(const decode::Entry32& e, std::uint16_t op, std::uint16_t op2) {
  const std::uint32_t s = decode::field32(e, 's', op, op2);
  const std::uint32_t i1 = ~(decode::field32(e, 'j', op, op2) ^ s) & 1;
  const std::uint32_t i2 = ~(decode::field32(e, 'k', op, op2) ^ s) & 1;
  const std::uint32_t imm = s << 24 | i1 << 23 | i2 << 22 | decode::field32(e, 'i', op, op2) << 1;
  // Bit 24 is the sign: moving it up to bit 31 and arithmetically back extends it, so 0x1FFFFFC
  // becomes 0xFFFFFFFC, a branch back by 4.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(imm << 7) >> 7);
}

std::string thumb32(std::uint32_t addr, std::uint16_t op, std::uint16_t op2) {
  const std::uint8_t idx = decode::lookup32(op, op2);
  if (idx == decode::kNone) {
    char b[64];
    std::snprintf(b, sizeof b, "udf.w (0x%04x 0x%04x)", op, op2);
    return b;
  }
  const decode::Entry32& e = decode::kEntries32[idx];
  std::string out;
  for (const char* f = e.format; *f; ++f) {
    if (*f != '{') {
      out += *f;
      continue;
    }
    const char* close = std::strchr(f, '}');
    const std::string key(f + 1, close);
    // Leaves f on the closing brace, which the loop's ++f then skips; a format must therefore
    // close each brace it opens.
    f = close;
    if (key == "target")
      out += hex(addr + 4 + bl_offset(e, op, op2));
    else if (key == "sysm")
      out += sysreg(decode::field32(e, 's', op, op2));
    else
      out += reg_name(decode::field32(e, key[0], op, op2));
  }
  return out;
}

}  // namespace

const char* instruction_name(std::uint16_t op) {
  const std::uint8_t e = decode::lookup(op);
  return e == decode::kNone ? "undefined" : decode::kEntries[e].name;
}

std::string disassemble(std::uint32_t addr, std::uint16_t op, std::uint16_t op2) {
  const std::uint8_t e = decode::lookup(op);
  if (e == decode::kNone) {
    char b[32];
    std::snprintf(b, sizeof b, "udf (0x%04x)", op);
    return b;
  }
  const decode::Entry& en = decode::kEntries[e];
  const char* pat = en.pattern;
  std::string out;
  for (const char* f = en.format; *f; ++f) {
    if (*f != '{') {
      out += *f;
      continue;
    }
    const char* close = std::strchr(f, '}');
    const std::string key(f + 1, close);
    f = close;
    static const char* const kConds[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                           "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};
    if (key == "list") {
      out += reg_list(pat, op);
    } else if (key == "target") {
      const int w = decode::field_width(pat, 'i');
      const std::uint32_t raw = decode::field(pat, 'i', op);
      // With w = 8 and raw = 0xFE, 0xFE000000 >> 23 gives -4: shifting back one bit less than up
      // leaves the doubling in.
      const auto off = static_cast<std::int32_t>(raw << (32 - w)) >> (31 - w);  // sign-extended x2
      out += hex(addr + 4 + static_cast<std::uint32_t>(off));
    } else if (key == "c") {
      out += kConds[decode::field(pat, 'c', op)];
    } else if (key == "hint") {
      static const char* const kHints[5] = {"nop", "yield", "wfe", "wfi", "sev"};
      const std::uint32_t h = decode::field(pat, 'o', op);
      out += h < 5 ? kHints[h] : "nop (hint " + std::to_string(h) + ")";
    } else if (key == "t32") {
      out += thumb32(addr, op, op2);
    } else if (key == "!") {
      // Writeback is shown only when the base register is not in the list itself: n = 1 with list
      // 0x03 prints no '!'.
      if (!(decode::field(pat, 'r', op) >> decode::field(pat, 'n', op) & 1)) out += '!';
    } else if (key == "m?id:ie") {
      out += decode::field(pat, 'm', op) ? "id" : "ie";
    } else if (key.size() == 1 && std::strchr("dmnt", key[0])) {
      out += reg_name(decode::field(pat, key[0], op));
    } else {
      std::uint32_t v = decode::field(pat, key[0], op);
      // A suffix after the field letter changes the number: 32 prints a zero field as 32, and
      // another digit scales it, so a field of 3 with suffix 4 prints 12. The test for '3' keeps a
      // nonzero field with the 32 suffix from being tripled.
      if (key.size() > 1 && key.substr(1) == "32" && v == 0)
        v = 32;
      else if (key.size() > 1 && key[1] != '3')
        v *= static_cast<std::uint32_t>(key[1] - '0');
      out += std::to_string(v);
    }
  }
  return out;
}

}  // namespace sim
