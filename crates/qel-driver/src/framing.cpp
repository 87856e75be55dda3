#include <qel_driver/framing.hpp>

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <qel_internal/huge_pages.hpp>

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

std::uint32_t load_le32(const std::uint8_t* in) {
  std::uint32_t value;
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

}  // namespace

PacketHeader read_packet_header(std::span<const std::uint8_t, FRAME_SIZE> packet) noexcept {
  return PacketHeader{.index = load_le32(packet.data() + 0),
                      .tile = load_le32(packet.data() + 4),
                      .flags = load_le32(packet.data() + 8),
                      .reserved = load_le32(packet.data() + 12)};
}

std::expected<DecodedPacket, DriverError> decode_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() != FRAME_SIZE) {
    return std::unexpected(
        DriverError::invalid(fmt::format("packet of {} bytes, not {}", packet.size(), FRAME_SIZE)));
  }
  const auto whole = packet.first<FRAME_SIZE>();
  const PacketHeader header = read_packet_header(whole);
  if (header.flags != 0 && header.flags != FRAME_FINAL_FLAG) {
    return std::unexpected(
        DriverError::invalid(fmt::format("unknown flags {:#010x}", header.flags)));
  }
  if (header.reserved != 0) {
    return std::unexpected(
        DriverError::invalid(fmt::format("reserved word {:#010x} is not 0", header.reserved)));
  }
  for (std::size_t i = FRAME_SIZE - FRAME_TRAILER_SIZE; i < FRAME_SIZE; ++i) {
    if (whole[i] != TRAILER_BYTE) {
      return std::unexpected(DriverError::invalid(
          fmt::format("trailer byte at {} is {:#04x}, not 0xff", i, whole[i])));
    }
  }
  return DecodedPacket{.header = header,
                       .payload = whole.subspan<FRAME_HEADER_SIZE, FRAME_PAYLOAD_SIZE>()};
}

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));

  const std::size_t packets =
      image.size() / FRAME_PAYLOAD_SIZE + (image.size() % FRAME_PAYLOAD_SIZE != 0 ? 1 : 0);
  if (packets > MAX_PACKETS) detail::stop_program("tile frame buffer size overflows");

  // One allocation of the final size; every byte is then written exactly
  // once by appending, so there is no separate zero-filling pass. A buffer
  // of several MiB is faulted in as huge pages.
  std::vector<std::uint8_t> out;
  detail::reserve_or_stop(out, packets * FRAME_SIZE, "out of memory for tile frames");
  qel_internal::advise_huge_pages(out.data(), out.capacity());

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
