/*
 * Checks how a tile image is cut into fixed-size packets. frame_tile is compared byte by byte with
 * the layout, then serves as the reference for frame_segments, which writes the same packets from
 * separate segments into a caller's buffer, and for decode_packet, which reads one packet back. A
 * packet has 1024 bytes: a header of four little-endian words (index, tile, flags, reserved), 992
 * payload bytes padded with zeros, and a 16-byte trailer of 0xff.
 */
#include <qel_driver/framing.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel_test_support.hpp>

#include <qel_package/records.hpp>

namespace {

using namespace qel_driver;
using Bytes = std::vector<std::uint8_t>;

// Builds the word from single bytes, so the result does not depend on the host's byte order. Each
// cast comes before its shift because a uint8_t promotes to int, which cannot hold a byte of 0x80
// or more shifted by 24. Four bytes must be readable at `offset`.
std::uint32_t le32_at(const Bytes& buffer, std::size_t offset) {
  return static_cast<std::uint32_t>(buffer[offset]) |
         static_cast<std::uint32_t>(buffer[offset + 1]) << 8 |
         static_cast<std::uint32_t>(buffer[offset + 2]) << 16 |
         static_cast<std::uint32_t>(buffer[offset + 3]) << 24;
}

// Image bytes that are never 0 or 0xff, so a misplaced payload byte cannot
// pass for padding or trailer.
Bytes patterned_image(std::size_t size) {
  Bytes image(size);
  // The values run from 1 to 251 and repeat. 251 shares no factor with the payload size, so equal
  // positions in neighbouring packets differ: byte 0 is 1, byte 992 is 1 + 992 % 251 = 240. A
  // payload taken from the wrong packet is therefore noticed.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(1 + i % 251);
  return image;
}

// Checks every byte of `frames` against the packet layout, independently of
// how frame_tile builds it.
void expect_packets(const Bytes& frames, std::uint32_t tile, const Bytes& image,
                    std::size_t expected_packets) {
  // Stops before the loop can index past a short buffer. The assertion returns from this helper
  // only; the calling test goes on.
  ASSERT_EQ(frames.size(), expected_packets * FRAME_SIZE);
  for (std::size_t k = 0; k < expected_packets; ++k) {
    SCOPED_TRACE("packet " + std::to_string(k));
    const std::size_t base = k * FRAME_SIZE;
    EXPECT_EQ(le32_at(frames, base + 0), k);
    EXPECT_EQ(le32_at(frames, base + 4), tile);
    // Only the last packet carries the final flag; a single packet is both first and last.
    EXPECT_EQ(le32_at(frames, base + 8), k + 1 == expected_packets ? FRAME_FINAL_FLAG : 0u);
    EXPECT_EQ(le32_at(frames, base + 12), 0u);
    const std::size_t source = k * FRAME_PAYLOAD_SIZE;
    // What is left of the image limits the last packet: for 993 bytes, packet 1 starts at 992 and
    // holds min(992, 1) = 1 byte. The subtraction needs `expected_packets` to fit the image; with
    // one packet too many, `source` could pass the image size and the difference would wrap.
    const std::size_t n = std::min(FRAME_PAYLOAD_SIZE, image.size() - source);
    // Mismatches are counted and reported once per packet, since an expectation per byte could
    // print hundreds of failures for one shifted payload.
    std::size_t wrong_payload = 0;
    std::size_t wrong_padding = 0;
    std::size_t wrong_trailer = 0;
    for (std::size_t i = 0; i < FRAME_PAYLOAD_SIZE; ++i) {
      const std::uint8_t got = frames[base + FRAME_HEADER_SIZE + i];
      if (i < n) {
        wrong_payload += got != image[source + i];
      } else {
        wrong_padding += got != 0;
      }
    }
    for (std::size_t i = FRAME_SIZE - FRAME_TRAILER_SIZE; i < FRAME_SIZE; ++i) {
      wrong_trailer += frames[base + i] != 0xff;
    }
    EXPECT_EQ(wrong_payload, 0u);
    EXPECT_EQ(wrong_padding, 0u);
    EXPECT_EQ(wrong_trailer, 0u);
  }
}

TEST(FrameTile, LaysOutEveryPacket) {
  struct Case {
    std::size_t image_size;
    std::size_t packets;
  };
  // Sizes on both sides of the packet edges: 992 bytes still fit one packet, 993 need two. The
  // last row has 9925 bytes, ten full packets and 5 bytes in the eleventh.
  const Case cases[] = {
      {1, 1}, {991, 1}, {992, 1}, {993, 2}, {1984, 2}, {1985, 3}, {10 * 992 + 5, 11},
  };
  const std::uint32_t tiles[] = {0, 17, 0xFFFFFFFF};
  for (const auto& c : cases) {
    for (const std::uint32_t tile : tiles) {
      SCOPED_TRACE("image of " + std::to_string(c.image_size) + " bytes, tile " +
                   std::to_string(tile));
      const Bytes image = patterned_image(c.image_size);
      const auto frames = frame_tile(tile, image);
      ASSERT_THAT(frames, qel_test::HoldsValue());
      expect_packets(*frames, tile, image, c.packets);
    }
  }
}

TEST(FrameTile, TwoPacketImageBytes) {
  // One byte more than a payload, so the second packet holds a single image byte followed by
  // padding.
  const Bytes image(993, 0x5a);
  const auto frames = frame_tile(0xFFFFFFFF, image);
  ASSERT_THAT(frames, qel_test::HoldsValue());
  const Bytes& f = *frames;
  ASSERT_EQ(f.size(), 2048u);
  // Header words byte by byte: little-endian on the wire.
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 16),
            (Bytes{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The second header holds index 1, and its 0x08 is the top byte of the little-endian flags word,
  // which therefore reads 0x08000000.
  EXPECT_EQ(Bytes(f.begin() + 1024, f.begin() + 1040),
            (Bytes{1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0x08, 0, 0, 0, 0}));
  // Packet 1 starts at 1024, so its header ends at 1039, its payload begins at 1040 and its
  // trailer at 1024 + 1008 = 2032.
  EXPECT_EQ(f[1039], 0x00);
  EXPECT_EQ(f[1040], 0x5a);  // the last image byte
  EXPECT_EQ(f[1041], 0x00);
  EXPECT_EQ(f[2031], 0x00);
  EXPECT_EQ(f[2032], 0xff);
  EXPECT_EQ(f[1007], 0x5a);  // the first packet's payload is full
  EXPECT_EQ(f[1008], 0xff);
}

TEST(FrameTile, RejectsEmptyImage) {
  const auto frames = frame_tile(3, {});
  EXPECT_THAT(frames, qel_test::HoldsError(DriverError::invalid("cannot frame empty tile image")));
  // error() may be called only when no value is held, so this check has to stop the test first.
  ASSERT_FALSE(frames.has_value());
  EXPECT_EQ(frames.error().debug(), R"(Invalid("cannot frame empty tile image"))");
}

TEST(FrameTile, BufferHasExactlyTheFinalSize) {
  // 5 * 992 + 1 = 4961 bytes make six packets.
  const auto frames = frame_tile(1, patterned_image(5 * 992 + 1));
  ASSERT_THAT(frames, qel_test::HoldsValue());
  EXPECT_EQ(frames->size(), 6 * FRAME_SIZE);
  // Equal capacity and size mean that no spare room is left over from growing the vector step by
  // step.
  EXPECT_EQ(frames->capacity(), frames->size());
}

// A tile image layout: per segment its address, memory size, blob offset
// and file size, all from one blob of never-zero bytes.
struct Layout {
  std::string_view name;
  std::vector<std::array<std::uint32_t, 4>> segments;
};

// Where the memory size exceeds the file size, the rest of the segment is zeros: {0x200, 3000, 10,
// 1200} ends in 1800 of them. The gap of 1000 bytes in the fourth row is longer than one payload.
// In the last row the order of segments matters, because a later one overwrites what an earlier
// one put at the same address.
const Layout LAYOUTS[] = {
    {"exactly one payload", {{0x100, 992, 0, 992}}},
    {"one byte more than a payload", {{0x100, 993, 0, 993}}},
    {"one byte", {{0, 1, 7, 1}}},
    {"gap between segments", {{0x100, 500, 0, 500}, {0x100 + 500 + 1000, 700, 600, 700}}},
    {"bss tail", {{0x200, 3000, 10, 1200}}},
    {"bss tail ending the image on a packet edge", {{0, 992 * 3, 5, 992 + 17}}},
    {"segment of bss only", {{0, 100, 0, 100}, {100, 2000, 0, 0}}},
    {"empty extent between segments", {{0, 100, 0, 100}, {100, 0, 0, 0}, {100, 900, 200, 900}}},
    {"several segments across packet edges",
     {{0x40, 991, 0, 991},
      {0x40 + 991, 2, 991, 2},
      {0x40 + 993 + 30, 1500, 3, 1400},
      {0x2000, 1, 9, 1}}},
    {"segments out of address order", {{0x2000, 900, 0, 900}, {0x1000, 1500, 900, 1000}}},
    {"a later segment over an earlier one",
     {{0x1000, 3000, 0, 3000}, {0x1300, 400, 4000, 300}, {0x1000, 10, 50, 10}}},
};

// The image of `layout` as `tile_image` assembles it, and the segments the
// framer reads for it.
struct Assembled {
  qel_package::Application app;
  Bytes image;
  // These spans refer to the blob held by `app`, so they are usable only while the whole Assembled
  // is alive.
  std::vector<ImageSegment> segments;
};

Assembled assemble(const Layout& layout, std::uint32_t tile) {
  Assembled out;
  // The blob must reach past the furthest byte that a layout reads, 4000 + 300 = 4300; beyond its
  // end, subspan below would have undefined behaviour.
  const std::size_t blob = out.app.add_blob(patterned_image(8192));
  qel_package::TileImage image{.physical_tile = tile,
                               .entry_point = 0,
                               .command_address = 0,
                               .diagnostic_address = 0,
                               .segments = {}};
  std::uint32_t low = UINT32_MAX;
  for (const auto& [address, memory, offset, file] : layout.segments) {
    image.segments.push_back({.address = address,
                              .memory_size = memory,
                              .blob = blob,
                              .blob_offset = offset,
                              .file_size = file,
                              .flags = 0});
    // The image starts at the lowest address, not at the first segment's. With segments at 0x2000
    // and 0x1000, `low` is 0x1000 and the first segment gets offset 0x1000.
    low = std::min(low, address);
  }
  out.app.tiles.push_back(std::move(image));
  const auto assembled = out.app.tile_image(tile);
  // A failed assembly leaves `image` empty, which the calling test reports through its own
  // assertion.
  if (assembled) out.image = *assembled;
  const auto& bytes = out.app.blobs[blob].bytes;
  for (const auto& [address, memory, offset, file] : layout.segments) {
    out.segments.push_back({.offset = address - low,
                            .extent = memory,
                            .file = std::span(bytes).subspan(offset, file)});
  }
  return out;
}

// One buffer for every layout: it shrinks and grows between them, as a
// loader thread's does from tile to tile.
TEST(FrameSegments, WritesThePacketsOfFrameTileOverTheAssembledImage) {
  Bytes packets;
  for (const std::uint32_t tile : {3u, 0xFFFFFFFFu}) {
    for (const auto& layout : LAYOUTS) {
      SCOPED_TRACE(std::string(layout.name) + ", tile " + std::to_string(tile));
      const Assembled a = assemble(layout, tile);
      ASSERT_FALSE(a.image.empty());
      const auto expected = frame_tile(tile, a.image);
      ASSERT_THAT(expected, qel_test::HoldsValue());
      ASSERT_THAT(frame_segments(tile, a.segments, packets), qel_test::HoldsValue());
      // Equal vectors also mean equal sizes, so packets left from a longer image before this one
      // would be noticed.
      EXPECT_EQ(packets, *expected);
      EXPECT_EQ(packets.size(), framed_size(a.image.size()));
    }
  }
}

// An image above 32 MiB is framed into a fresh buffer of huge pages through a
// staging area; frame_segments writes in place: the two agree byte for byte.
TEST(FrameSegments, AgreesWithFrameTileOnAHugePageImage) {
  const Bytes image = patterned_image((std::size_t{33} << 20) + 5);
  const auto staged = frame_tile(9, image);
  ASSERT_THAT(staged, qel_test::HoldsValue());
  // One segment covers the whole image, and its extent equals its file size, so the segment itself
  // adds no zero fill.
  const ImageSegment whole{.offset = 0, .extent = image.size(), .file = image};
  Bytes in_place;
  ASSERT_THAT(frame_segments(9, std::span(&whole, 1), in_place), qel_test::HoldsValue());
  ASSERT_EQ(staged->size(), framed_size(image.size()));
  EXPECT_TRUE(*staged == in_place);  // not EXPECT_EQ: a mismatch would print 34 MiB
  const std::size_t packets = staged->size() / FRAME_SIZE;
  const auto last = decode_packet(std::span(*staged).last(FRAME_SIZE));
  ASSERT_THAT(last, qel_test::HoldsValue());
  EXPECT_EQ(last->header.index, packets - 1);
  EXPECT_TRUE(last->header.final());
  // The image has 34603013 bytes: 34882 full payloads and 69 bytes over. So `tail` is 69, and the
  // other 923 payload bytes of the last packet must be zero.
  const std::size_t tail = image.size() - (packets - 1) * FRAME_PAYLOAD_SIZE;
  const auto payload = std::span(last->payload);
  EXPECT_TRUE(std::ranges::equal(payload.first(tail), std::span(image).last(tail)));
  EXPECT_TRUE(std::ranges::all_of(payload.subspan(tail), [](std::uint8_t b) { return b == 0; }));
}

TEST(FrameSegments, RefusesWhatItCannotFrameAndLeavesNoPackets) {
  const Bytes file = patterned_image(10);
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::string_view name;
    std::vector<ImageSegment> segments;
    std::string_view error;
  };
  // Segment numbers in the messages count from 0. In the third row segment 0 is valid, so the
  // refusal comes only at the second one. In the last row MAX - 5 + 10 would wrap to 4 and look
  // like a small end; the expected numbers are those of a 64-bit size_t.
  const Case cases[] = {
      {"no segments", {}, "cannot frame empty tile image"},
      {"empty extents only",
       {{.offset = 0, .extent = 0, .file = {}}, {.offset = 0, .extent = 0, .file = {}}},
       "cannot frame empty tile image"},
      {"file bytes beyond the extent",
       {{.offset = 0, .extent = 100, .file = file}, {.offset = 100, .extent = 9, .file = file}},
       "segment 1 holds 10 file bytes, more than its extent of 9"},
      {"end past a machine word",
       {{.offset = MAX - 5, .extent = 10, .file = file}},
       "segment 0 at image position 18446744073709551610 with an extent of 10 ends past "
       "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packets = patterned_image(FRAME_SIZE);  // what an earlier tile left
    EXPECT_THAT(frame_segments(1, c.segments, packets),
                qel_test::HoldsError(DriverError::invalid(std::string(c.error))));
    // A refusal has to clear the buffer too, or the earlier tile's packet would still be there to
    // send.
    EXPECT_TRUE(packets.empty());
  }
}

// Each packet of frame_tile decodes to the tile, its index and flags, and
// the image bytes it was cut from, with zero padding after the image.
TEST(DecodePacket, ReadsBackWhatFrameTileWrote) {
  const std::size_t sizes[] = {1, 991, 992, 993, 1984, 1985, 10 * 992 + 5};
  const std::uint32_t tiles[] = {0, 17, 0xFFFFFFFF};
  for (const std::size_t size : sizes) {
    for (const std::uint32_t tile : tiles) {
      SCOPED_TRACE("image of " + std::to_string(size) + " bytes, tile " + std::to_string(tile));
      const Bytes image = patterned_image(size);
      const auto frames = frame_tile(tile, image);
      ASSERT_THAT(frames, qel_test::HoldsValue());
      const std::size_t packets = frames->size() / FRAME_SIZE;
      Bytes payloads;
      for (std::size_t k = 0; k < packets; ++k) {
        const auto packet = std::span(*frames).subspan(k * FRAME_SIZE, FRAME_SIZE);
        const auto decoded = decode_packet(packet);
        ASSERT_THAT(decoded, qel_test::HoldsValue()) << "packet " << k;
        EXPECT_EQ(decoded->header.index, k);
        EXPECT_EQ(decoded->header.tile, tile);
        EXPECT_EQ(decoded->header.final(), k + 1 == packets);
        EXPECT_EQ(decoded->header.reserved, 0u);
        // The payload is a view into the packet, not a copy, so it is valid only while `frames`
        // lives.
        EXPECT_EQ(decoded->payload.data(), packet.data() + FRAME_HEADER_SIZE);
        payloads.insert(payloads.end(), decoded->payload.begin(), decoded->payload.end());
      }
      Bytes expected = image;
      // Pads the image with zeros to whole payloads: 993 bytes become 1984, the length of two
      // joined payloads.
      expected.resize(packets * FRAME_PAYLOAD_SIZE, 0);
      EXPECT_EQ(payloads, expected);
    }
  }
}

TEST(DecodePacket, RefusesEachBreakOfTheLayout) {
  const auto frames = frame_tile(5, patterned_image(1500));
  ASSERT_THAT(frames, qel_test::HoldsValue());
  // 1500 bytes make two packets, and the second holds the remaining 508. Its flags word is
  // 0x08000000, the starting point of the flag values expected below.
  const Bytes last(frames->begin() + FRAME_SIZE, frames->end());  // index 1, final
  struct Case {
    const char* what;
    std::size_t at;  // byte set to `value`
    std::uint8_t value;
    const char* error;
  };
  // Each row changes one byte of a valid packet. Words are little-endian, so 0x02 at byte 13, the
  // second byte of the reserved word, reads as 0x00000200, and 0x10 at byte 11 replaces the final
  // bit.
  const Case cases[] = {
      {"flags bit 0", 8, 0x01, "unknown flags 0x08000001"},
      {"flags without the final bit", 11, 0x10, "unknown flags 0x10000000"},
      {"reserved word", 13, 0x02, "reserved word 0x00000200 is not 0"},
      {"first trailer byte", 1008, 0x00, "trailer byte at 1008 is 0x00, not 0xff"},
      {"last trailer byte", 1023, 0xfe, "trailer byte at 1023 is 0xfe, not 0xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes packet = last;
    packet[c.at] = c.value;
    EXPECT_THAT(decode_packet(packet), qel_test::HoldsError(DriverError::invalid(c.error)));
    // The header still reads as it stands, for a receiver's own checks.
    const PacketHeader header = read_packet_header(std::span(packet).first<FRAME_SIZE>());
    EXPECT_EQ(header.index, 1u);
    EXPECT_EQ(header.tile, 5u);
  }
  // Flags are checked before the reserved word, the reserved word before the trailer.
  Bytes broken = last;
  // All three parts are broken at once, so the reported error shows which check runs first.
  broken[8] = 1;
  broken[12] = 1;
  broken[1010] = 0;
  EXPECT_THAT(decode_packet(broken),
              qel_test::HoldsError(DriverError::invalid("unknown flags 0x08000001")));
  // Clearing byte 8 makes the flags valid again, because the final bit sits in byte 11. The
  // reserved word is then the first fault met.
  broken[8] = 0;
  EXPECT_THAT(decode_packet(broken),
              qel_test::HoldsError(DriverError::invalid("reserved word 0x00000001 is not 0")));

  // The buffer holds exactly two packets, so first(2 * FRAME_SIZE) is still in range. Two whole
  // packets are refused as well: a call decodes one.
  for (const std::size_t size : {std::size_t{0}, FRAME_SIZE - 1, FRAME_SIZE + 1, 2 * FRAME_SIZE}) {
    SCOPED_TRACE(size);
    EXPECT_THAT(decode_packet(std::span(*frames).first(size)),
                qel_test::HoldsError(DriverError::invalid("packet of " + std::to_string(size) +
                                                          " bytes, not 1024")));
  }
}

}  // namespace
