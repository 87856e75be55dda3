/*
 * Assembles tile memory images from segments and compares them byte by byte with expected ones.
 * one_tile and segment make small applications that do not go through `validate`, so tile_image
 * has to check bounds itself and report what it cannot assemble. An image runs from the lowest
 * segment address to the highest segment end, and bytes that no segment fills are zero. The last
 * test registers an spdlog logger to observe the event that assembly emits.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <qel_package/logging.hpp>
#include <qel_package/records.hpp>
#include <qel_test_support.hpp>

#include "sample_application.hpp"

namespace qel_package {
namespace {

using qel_package_test::counting_bytes;
using qel_package_test::sample_application;
using qel_package_test::segment;
using qel_test::HoldsError;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsValue;

// One tile (number 5) over one 64-byte blob of counting bytes.
Application one_tile(std::vector<Segment> segments) {
  Application app;
  app.add_blob(counting_bytes(64));
  // The tile is number 5 at position 0, so a lookup by position instead of by physical_tile would
  // not find it.
  app.tiles.push_back(TileImage{.physical_tile = 5,
                                .entry_point = 0,
                                .command_address = 0,
                                .diagnostic_address = 0,
                                .segments = std::move(segments)});
  return app;
}

// Turns a braced list into the vector type that images are compared with.
std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> list) { return list; }

TEST(TileImage, LaysSegmentsOutFromTheLowestAddress) {
  // Bytes 4 to 19 of the blob at 512; then 8 bytes from 24 at 544 leave a
  // zero gap of 16; an extent longer than its file bytes ends in zeros.
  std::vector<std::uint8_t> single = counting_bytes(16, 4);
  std::vector<std::uint8_t> with_gap = single;
  // Image offset 16 is address 528, and offset 32 is address 544, the start of the second segment.
  with_gap.resize(32, 0);
  const std::vector<std::uint8_t> tail = counting_bytes(8, 24);
  with_gap.insert(with_gap.end(), tail.begin(), tail.end());
  std::vector<std::uint8_t> padded = with_gap;
  // The second extent of 12 bytes ends at 556, which is 44 above the base 512; its last 4 bytes
  // have no file data.
  padded.resize(44, 0);

  struct Case {
    std::string_view name;
    std::vector<Segment> segments;
    std::vector<std::uint8_t> image;
  };
  // clang-format off
  const Case cases[] = {
      {"one segment", {segment(512, 16, 4, 16)}, single},
      {"a gap between segments", {segment(512, 16, 4, 16), segment(544, 8, 24, 8)}, with_gap},
      {"listed from the top", {segment(544, 8, 24, 8), segment(512, 16, 4, 16)}, with_gap},
      {"zeros beyond the file bytes", {segment(512, 16, 4, 16), segment(544, 12, 24, 8)}, padded},
      {"an empty extent below the rest",
       {segment(512, 16, 4, 16), segment(500, 0, 0, 0)},
       [&] {
         // The empty extent at 500 lowers the base by 12, so 12 zeros precede the bytes of the
         // segment at 512.
         std::vector<std::uint8_t> image(12, 0);
         image.insert(image.end(), single.begin(), single.end());
         return image;
       }()},
      // Empty extents still count for the image's base and size.
      {"only empty extents",
       {segment(500, 0, 0, 0), segment(700, 0, 0, 0)},
       std::vector<std::uint8_t>(200, 0)},
      {"no file bytes", {segment(0, 3, 0, 0)}, bytes({0, 0, 0})},
      // Unvalidated overlap: the later segment wins where they meet.
      {"overlap", {segment(0, 4, 0, 4), segment(2, 4, 10, 4)}, bytes({0, 1, 10, 11, 12, 13})},
      {"overlap listed the other way",
       {segment(2, 4, 10, 4), segment(0, 4, 0, 4)},
       bytes({0, 1, 2, 3, 12, 13})},
      {"at the top of the address space",
       {segment(std::numeric_limits<std::uint32_t>::max() - 2, 2, 62, 2)},
       bytes({62, 63})},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(one_tile(c.segments).tile_image(5), HoldsValue(c.image));
  }
}

TEST(TileImage, UsesTheFirstImageOfATile) {
  Application app = one_tile({segment(0, 2, 0, 2)});
  app.tiles.push_back(app.tiles[0]);
  // Without this the two images would be equal; the second would now give 30 and 31.
  app.tiles[1].segments[0].blob_offset = 30;
  EXPECT_THAT(app.tile_image(5), HoldsValue(bytes({0, 1})));
}

TEST(TileImage, RejectsWhatItCannotAssemble) {
  // With 2 added, U64_MAX wraps to 1, which a bounds check on the plain sum would take as inside
  // the 64-byte blob.
  constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::string_view name;
    std::vector<Segment> segments;
    // The tile to ask for; 5 is the one that one_tile makes.
    std::uint32_t tile;
    std::string_view text;
  };
  // clang-format off
  const Case cases[] = {
      {"unknown tile", {segment(0, 1, 0, 1)}, 42, "no tile image has physical tile 42"},
      {"no segments", {}, 5, "tile image of physical tile 5 has no segments"},
      // An application that never passed `validate`: nothing is read or
      // written out of bounds, whichever segment is bad.
      {"missing blob",
       {segment(0, 4, 0, 4), segment(8, 4, 0, 4, 1)},
       5,
       "segment at address 8 of tile 5 names blob 1, but the application has 1 blobs"},
      {"bytes past the blob",
       {segment(0, 8, 60, 8)},
       5,
       "segment at address 0 of tile 5 takes 8 bytes from offset 60 of blob 0, which holds only "
       "64 bytes"},
      {"blob range past 64 bits",
       {segment(0, 8, U64_MAX, 2)},
       5,
       "segment at address 0 of tile 5 takes 2 bytes from offset 18446744073709551615 of blob 0, "
       "which holds only 64 bytes"},
      {"file bytes beyond the extent",
       {segment(0, 4, 0, 8)},
       5,
       "segment at address 0 of tile 5 has file size 8 beyond its memory size 4"},
      {"extent past 32 bits",
       {segment(U32_MAX, 2, 0, 2)},
       5,
       "segment at address 4294967295 of tile 5 with memory size 2 ends beyond the 32-bit tile "
       "address space"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole error, so changed wording or numbers in a message fail here as well.
    EXPECT_THAT(one_tile(c.segments).tile_image(c.tile),
                HoldsError(PackageError::invalid(std::string(c.text))));
  }
}

TEST(TileImage, SampleTilesAssemble) {
  const Application app = sample_application();
  ASSERT_THAT(app.validate(), HoldsValue());
  const auto image = app.tile_image(7);
  ASSERT_THAT(image, HoldsValue());
  // The extent sets the size, not the file bytes: blob 1 gives 32 and the remaining 16 are zero.
  EXPECT_EQ(image->size(), 48u);
  EXPECT_EQ(std::vector(image->begin(), image->begin() + 32), counting_bytes(32, 100));
  EXPECT_EQ(std::vector(image->begin() + 32, image->end()), std::vector<std::uint8_t>(16, 0));
}

// The library logs only through a logger the application registers.
TEST(TileImage, EmitsOneDebugEventWithTheTileNumber) {
  const Application app = one_tile({segment(0, 2, 0, 2)});
  ASSERT_THAT(app.tile_image(5), HoldsValue());  // no logger: nothing to see, nothing breaks

  std::ostringstream out;
  // The sink keeps a reference to out, and the library picks the logger up from spdlog's registry
  // under LOGGER_NAME.
  auto logger = std::make_shared<spdlog::logger>(
      std::string(LOGGER_NAME), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  // Prints level and text alone, so the expected line has no timestamp.
  logger->set_pattern("%l %v");
  logger->set_level(spdlog::level::debug);
  spdlog::register_logger(logger);
  ASSERT_THAT(app.tile_image(5), HoldsValue());
  // An unknown tile adds no event: the text compared at the end holds a single line, from the call
  // before.
  ASSERT_THAT(app.tile_image(99), HoldsErrorContaining("99"));
  logger->set_level(spdlog::level::info);
  // At level info the debug event is filtered out.
  ASSERT_THAT(app.tile_image(5), HoldsValue());
  // The registry is global to the process and would otherwise keep a logger whose sink refers to
  // the local out after this test ends.
  spdlog::drop(std::string(LOGGER_NAME));

  EXPECT_EQ(out.str(), "debug assembling the memory image of physical tile 5\n");
}

}  // namespace
}  // namespace qel_package
