// Cutting a tile's program image into load packets, and reading one back.
//
// Packet layout (FRAME_SIZE bytes, 32-bit words little-endian):
//   offset    0  packet index (low 32 bits of the packet number, from 0)
//   offset    4  physical tile
//   offset    8  flags: FRAME_FINAL_FLAG in the last packet, else 0
//   offset   12  reserved, 0
//   offset   16  payload: up to FRAME_PAYLOAD_SIZE image bytes, zero-padded
//   offset 1008  trailer: FRAME_TRAILER_SIZE bytes of 0xff
// Packets follow each other with nothing in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <qel_driver/error.hpp>

namespace qel_driver {

/// Size of one load packet.
inline constexpr std::size_t FRAME_SIZE = 1024;
/// Header: packet index, tile, flags, reserved.
inline constexpr std::size_t FRAME_HEADER_SIZE = 16;
/// Trailer at the end of every packet.
inline constexpr std::size_t FRAME_TRAILER_SIZE = 16;
/// Image bytes carried by one packet.
inline constexpr std::size_t FRAME_PAYLOAD_SIZE =
    FRAME_SIZE - FRAME_HEADER_SIZE - FRAME_TRAILER_SIZE;
/// Flags word of the last packet of an image (bit 27).
inline constexpr std::uint32_t FRAME_FINAL_FLAG = 0x08000000;

static_assert(FRAME_PAYLOAD_SIZE == 992);

/// The four header words of one load packet, as they stand.
struct PacketHeader {
  std::uint32_t index;
  std::uint32_t tile;
  std::uint32_t flags;
  std::uint32_t reserved;

  /// Whether the packet ends its image's stream.
  [[nodiscard]] bool final() const noexcept { return flags == FRAME_FINAL_FLAG; }
};

/// A load packet that keeps the layout above: its header and its payload
/// (image bytes, then zero padding in the last packet of an image).
struct DecodedPacket {
  PacketHeader header;
  std::span<const std::uint8_t, FRAME_PAYLOAD_SIZE> payload;
};

/// The header words of `packet`, whatever they hold: what a receiver checks
/// against its own state (the tile, the next index) before the layout.
[[nodiscard]] PacketHeader read_packet_header(
    std::span<const std::uint8_t, FRAME_SIZE> packet) noexcept;

/// Decodes one packet and checks what the layout fixes whatever the stream:
/// `Invalid` for a size other than FRAME_SIZE (`packet of N bytes, not
/// 1024`), flags other than 0 or FRAME_FINAL_FLAG (`unknown flags 0x…`), a
/// reserved word not 0 (`reserved word 0x… is not 0`) and a trailer byte not
/// 0xff (`trailer byte at O is 0x…, not 0xff`), checked in that order.
[[nodiscard]] std::expected<DecodedPacket, DriverError> decode_packet(
    std::span<const std::uint8_t> packet);

/// Bytes of the load packets of an image of `image_size` bytes:
/// ceil(image_size / FRAME_PAYLOAD_SIZE) * FRAME_SIZE (0 for an empty image).
/// Stops the program when that leaves a machine word.
[[nodiscard]] std::size_t framed_size(std::size_t image_size);

/// The load packets of `image` for `physical_tile`, back to back: exactly
/// framed_size(image.size()) bytes. An empty image gives
/// `Invalid("cannot frame empty tile image")`. Stops the program if the
/// buffer cannot be allocated.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image);

/// One segment of a memory image as the framer reads it: its `file` bytes
/// at image position `offset`, then zeros up to `offset + extent`.
struct ImageSegment {
  std::size_t offset;
  std::size_t extent;
  std::span<const std::uint8_t> file;
};

/// Writes the load packets of the image that `segments` make into
/// `packets`, resized to exactly their size (its capacity is kept, so a
/// buffer reused from tile to tile is allocated once). The image runs from
/// position 0 to the largest segment end; it is zero where no segment's file
/// bytes lie, and a later segment's file bytes overwrite an earlier one's
/// where they meet. The packets are those of `frame_tile` over that image,
/// byte for byte, without the image being assembled. `Invalid` for an empty
/// image (the text of `frame_tile`), a segment with more file bytes than its
/// extent or one that ends past a machine word; `packets` is then emptied.
/// Stops the program if the buffer cannot be allocated.
[[nodiscard]] std::expected<void, DriverError> frame_segments(
    std::uint32_t physical_tile, std::span<const ImageSegment> segments,
    std::vector<std::uint8_t>& packets);

}  // namespace qel_driver
