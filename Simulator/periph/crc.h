// CRC calculation unit: CRC-32 with the polynomial 0x04C11DB7, data fed most significant bit
// first in 8-, 16- or 32-bit writes to DR, from INIT after CR RESET.
#pragma once

#include <cstdint>

#include "periph/device.h"

namespace sim {

class Crc final : public RegisterDevice {
 public:
  static constexpr std::uint32_t kPolynomial = 0x04C1'1DB7;

  explicit Crc(const Reporter& report);

  // `crc` after feeding the low `bits` bits of `data`, most significant first.
  static std::uint32_t step(std::uint32_t crc, std::uint32_t data, unsigned bits);

 private:
  void on_write(int idx, std::uint32_t offset, const RegWrite& w) override;
};

}  // namespace sim
