#include <qel_driver/framing.hpp>

#include <bit>
#include <cstring>
#include <limits>

#include "detail/fatal.hpp"

namespace qel_driver {
namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "packet words are written for a little- or big-endian host only");

constexpr std::uint8_t TRAILER_BYTE = 0xff;

// Packet counts above this would make the buffer size leave a machine word.
constexpr std::size_t MAX_PACKETS = std::numeric_limits<std::size_t>::max() / FRAME_SIZE;

void store_le32(std::uint8_t* out, std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof value);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));

  const std::size_t packets =
      image.size() / FRAME_PAYLOAD_SIZE + (image.size() % FRAME_PAYLOAD_SIZE != 0 ? 1 : 0);
  if (packets > MAX_PACKETS) detail::stop_program("tile frame buffer size overflows");

  // One allocation of the final size; every byte is then written exactly
  // once by appending, so there is no separate zero-filling pass.
  std::vector<std::uint8_t> out;
  detail::reserve_or_stop(out, packets * FRAME_SIZE, "out of memory for tile frames");

  // Between two packets the trailer of one and the header of the next are
  // appended together, so a full packet costs two appends.
  static constexpr std::uint8_t ZEROS[FRAME_PAYLOAD_SIZE] = {};  // padding after a short payload
  std::uint8_t seam[FRAME_TRAILER_SIZE + FRAME_HEADER_SIZE];
  std::memset(seam, TRAILER_BYTE, FRAME_TRAILER_SIZE);
  std::uint8_t* const header = seam + FRAME_TRAILER_SIZE;
  std::memset(header, 0, FRAME_HEADER_SIZE);  // bytes 12..15 stay zero: reserved
  store_le32(header + 4, physical_tile);

  const std::uint8_t* source = image.data();
  std::size_t remaining = image.size();
  for (std::size_t k = 0; k < packets; ++k) {
    store_le32(header + 0, static_cast<std::uint32_t>(k));  // low 32 bits by definition
    store_le32(header + 8, k + 1 == packets ? FRAME_FINAL_FLAG : 0);
    if (k == 0) {
      out.insert(out.end(), header, header + FRAME_HEADER_SIZE);
    } else {
      out.insert(out.end(), seam, seam + sizeof seam);
    }
    const std::size_t n = remaining < FRAME_PAYLOAD_SIZE ? remaining : FRAME_PAYLOAD_SIZE;
    out.insert(out.end(), source, source + n);
    source += n;
    remaining -= n;
  }
  out.insert(out.end(), ZEROS, ZEROS + (packets * FRAME_PAYLOAD_SIZE - image.size()));
  out.insert(out.end(), seam, seam + FRAME_TRAILER_SIZE);
  return out;
}

}  // namespace qel_driver
