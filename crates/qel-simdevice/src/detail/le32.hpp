// Little-endian 32-bit words in device memory and host pages.
#pragma once

#include <cstdint>

namespace qel_simdevice::detail {

/// The little-endian word at `bytes`.
[[nodiscard]] inline std::uint32_t le32(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

/// Writes `value` little-endian at `bytes`.
inline void put_le32(std::uint8_t* bytes, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace qel_simdevice::detail
