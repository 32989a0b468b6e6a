// Placeholder blocks: reports of accesses to what is not modelled, with register names.
#include "periph/placeholder.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace sim {
namespace {

// clang-format off
constexpr RegName kTimer[] = {
    {0x00, "CR1"}, {0x04, "CR2"}, {0x08, "SMCR"}, {0x0C, "DIER"}, {0x10, "SR"}, {0x14, "EGR"},
    {0x18, "CCMR1"}, {0x1C, "CCMR2"}, {0x20, "CCER"}, {0x24, "CNT"}, {0x28, "PSC"},
    {0x2C, "ARR"}, {0x30, "RCR"}, {0x34, "CCR1"}, {0x38, "CCR2"}, {0x3C, "CCR3"},
    {0x40, "CCR4"}, {0x44, "BDTR"}, {0x48, "DCR"}, {0x4C, "DMAR"}, {0x50, "OR"}};
constexpr RegName kRtc[] = {
    {0x00, "TR"}, {0x04, "DR"}, {0x08, "CR"}, {0x0C, "ISR"}, {0x10, "PRER"}, {0x1C, "ALRMAR"},
    {0x24, "WPR"}, {0x28, "SSR"}, {0x2C, "SHIFTR"}, {0x30, "TSTR"}, {0x34, "TSDR"},
    {0x38, "TSSSR"}, {0x40, "CALR"}, {0x44, "TAFCR"}, {0x48, "ALRMASSR"}, {0x50, "BKP0R"}};
constexpr RegName kWwdg[] = {{0x00, "CR"}, {0x04, "CFR"}, {0x08, "SR"}};
constexpr RegName kSpi[] = {
    {0x00, "CR1"}, {0x04, "CR2"}, {0x08, "SR"}, {0x0C, "DR"}, {0x10, "CRCPR"},
    {0x14, "RXCRCR"}, {0x18, "TXCRCR"}, {0x1C, "I2SCFGR"}, {0x20, "I2SPR"}};
constexpr RegName kUsart[] = {
    {0x00, "CR1"}, {0x04, "CR2"}, {0x08, "CR3"}, {0x0C, "BRR"}, {0x10, "GTPR"}, {0x14, "RTOR"},
    {0x18, "RQR"}, {0x1C, "ISR"}, {0x20, "ICR"}, {0x24, "RDR"}, {0x28, "TDR"}};
constexpr RegName kI2c[] = {
    {0x00, "CR1"}, {0x04, "CR2"}, {0x08, "OAR1"}, {0x0C, "OAR2"}, {0x10, "TIMINGR"},
    {0x14, "TIMEOUTR"}, {0x18, "ISR"}, {0x1C, "ICR"}, {0x20, "PECR"}, {0x24, "RXDR"},
    {0x28, "TXDR"}};
constexpr RegName kAdc[] = {
    {0x00, "ISR"}, {0x04, "IER"}, {0x08, "CR"}, {0x0C, "CFGR1"}, {0x10, "CFGR2"},
    {0x14, "SMPR"}, {0x20, "TR"}, {0x28, "CHSELR"}, {0x40, "DR"}, {0x308, "CCR"}};
// Channel registers repeat every 0x14 bytes. The gaps between channels, such as 0x18, have no
// entry and are reported as bare offsets.
constexpr RegName kDma[] = {
    {0x00, "ISR"}, {0x04, "IFCR"},
    {0x08, "CCR1"}, {0x0C, "CNDTR1"}, {0x10, "CPAR1"}, {0x14, "CMAR1"},
    {0x1C, "CCR2"}, {0x20, "CNDTR2"}, {0x24, "CPAR2"}, {0x28, "CMAR2"},
    {0x30, "CCR3"}, {0x34, "CNDTR3"}, {0x38, "CPAR3"}, {0x3C, "CMAR3"},
    {0x44, "CCR4"}, {0x48, "CNDTR4"}, {0x4C, "CPAR4"}, {0x50, "CMAR4"},
    {0x58, "CCR5"}, {0x5C, "CNDTR5"}, {0x60, "CPAR5"}, {0x64, "CMAR5"}};
constexpr RegName kGpio[] = {
    {0x00, "MODER"}, {0x04, "OTYPER"}, {0x08, "OSPEEDR"}, {0x0C, "PUPDR"}, {0x10, "IDR"},
    {0x14, "ODR"}, {0x18, "BSRR"}, {0x1C, "LCKR"}, {0x20, "AFRL"}, {0x24, "AFRH"},
    {0x28, "BRR"}};
// clang-format on

struct BlockRegs {
  // Start of the block name, without the instance number, so that one table serves TIM3 and TIM14
  // alike.
  const char* prefix;
  std::span<const RegName> regs;
};
// The first match wins. No prefix here begins another one, so the order of the rows is free; a new
// prefix must keep that true or come before the shorter one.
constexpr BlockRegs kBlocks[] = {
    {"TIM", kTimer}, {"RTC", kRtc}, {"WWDG", kWwdg}, {"SPI", kSpi},   {"USART", kUsart},
    {"I2C", kI2c},   {"ADC", kAdc}, {"DMA", kDma},   {"GPIO", kGpio},
};

}  // namespace

std::span<const RegName> placeholder_registers(const char* block) {
  // Compares only as many characters as the prefix has: "USART2" matches "USART" on its first
  // five.
  for (const BlockRegs& b : kBlocks)
    if (std::strncmp(block, b.prefix, std::strlen(b.prefix)) == 0) return b.regs;
  // An unknown block gets an empty list, and its accesses are then reported by offset alone.
  return {};
}

// The name, the register list and the reporter are held by pointer, span and reference, so they
// must outlive the placeholder.
Placeholder::Placeholder(const char* name, std::uint32_t base, std::uint32_t size,
                         std::span<const RegName> regs, const Reporter& report)
    : name_(name), base_(base), size_(size), regs_(regs), report_(report) {}

std::uint32_t Placeholder::read(std::uint32_t offset, unsigned size) {
  touched(offset, false, 0, size);
  return 0;
}

void Placeholder::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  touched(offset, true, value, size);
}

void Placeholder::touched(std::uint32_t offset, bool write, std::uint32_t value, unsigned size) {
  ++accesses_;
  std::string what = std::string("not modelled: ") + name_ + " ";
  const RegName* reg = nullptr;
  // The offset is rounded down to its word, because the tables list word offsets only. A byte
  // access at 0x06 of a timer finds CR2 at 0x04 and is reported as "CR2+2".
  for (const RegName& r : regs_)
    if (r.offset == (offset & ~3u)) reg = &r;
  char buf[48];
  if (reg) {
    what += reg->name;
    if (offset & 3) {
      std::snprintf(buf, sizeof buf, "+%u", static_cast<unsigned>(offset & 3));
      what += buf;
    }
  } else {
    std::snprintf(buf, sizeof buf, "offset 0x%03X", static_cast<unsigned>(offset));
    what += buf;
  }
  if (write) {
    // Keeps only the bytes the access carries: size 1 gives 0xFF and size 2 gives 0xFFFF. Size 4
    // is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = size >= 4 ? ~0u : (1u << (8 * size)) - 1;
    std::snprintf(buf, sizeof buf, " write 0x%X", static_cast<unsigned>(value & mask));
    what += buf;
  } else {
    what += " read";
  }
  if (bus_fault_) what += " (strict: bus fault)";
  // Built completely before this point, as the text is moved into the report. The report goes out
  // before the fault callback acts on the core.
  report_(name_, base_ + offset, write, std::move(what));
  if (bus_fault_) bus_fault_();
}

void Placeholder::save(StateWriter& w) const {
  // Only the access count is state. The strict callback is not saved, so a load leaves the current
  // mode as it is.
  w.begin(name_, 1);
  w.u64(accesses_);
  w.end();
}

void Placeholder::load(StateReader& r) {
  r.begin(name_, 1);
  accesses_ = r.u64();
  r.end();
}
}  // namespace sim
