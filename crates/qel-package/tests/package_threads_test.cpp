// Package files written and read on several threads: the same bytes, the
// same records and the same first error (in blob order) as on one thread.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qel_package/package_file.hpp>
#include <qel_package/sha256.hpp>

#include "message_fixtures.hpp"
#include "qel_test_support.hpp"
#include "sample_application.hpp"

namespace qel_package {
namespace {

using qel_package_test::noise;
using qel_package_test::PackageBytes;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsValue;

// Each test that loops over these counts expects the same outcome for all of them, 0 included.
constexpr unsigned THREAD_COUNTS[] = {1, 2, 3, 8, 0};
// Position of the codec within a blob's struct, in the form patch_field takes.
constexpr std::size_t CODEC_AT = 0;

// Bytes that compress well: a short pattern with a counter in it.
std::vector<std::uint8_t> patterned(std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Every eighth byte is the seed plus a counter that runs from 0 to 6, and the others are the
    // seed. With seed 3, byte 8 is 4, byte 48 is 9 and byte 56 is 3 again, so the pattern repeats
    // every 56 bytes.
    bytes[i] = static_cast<std::uint8_t>(i % 8 == 0 ? (i / 8) % 7 + seed : seed);
  }
  return bytes;
}

// Blobs of every stored form and many sizes, more than the threads.
Application many_blobs() {
  Application app = qel_package_test::sample_application();
  std::vector<std::vector<std::uint8_t>> contents;
  // The sample already holds blobs 0 and 1, so round i adds noise as blob 2 + 2i and a pattern as
  // blob 3 + 2i. Round 1 gives blobs 4 and 5, round 2 gives 6 and 7. The tests below name blobs by
  // these numbers, so a change here or in the sample moves them.
  for (std::uint8_t i = 0; i < 12; ++i) {
    const std::size_t step = i;
    contents.push_back(noise(100 + 997 * step, i));
    contents.push_back(patterned(1000 + 40'000 * step, i));
  }
  contents.push_back(noise(300 << 10, 99));
  contents.push_back(patterned(700 << 10, 99));
  app.add_blobs(std::move(contents));
  return app;
}

TEST(PackageThreads, WriteGivesTheSameBytesAndReadTheSameRecordsWithAnyThreadCount) {
  const Application app = many_blobs();
  // The single-threaded result is the reference for all the counts.
  const auto one = app.write(WriteOptions{.threads = 1});
  ASSERT_THAT(one, HoldsValue());
  for (const unsigned threads : THREAD_COUNTS) {
    SCOPED_TRACE(threads);
    const auto bytes = app.write(WriteOptions{.threads = threads});
    ASSERT_THAT(bytes, HoldsValue());
    EXPECT_TRUE(*bytes == *one);
    // Reads the reference bytes and not the ones just written, so a fault in writing does not show
    // up as one in reading.
    auto read = Application::read(*one, ReadOptions{.threads = threads});
    ASSERT_THAT(read, HoldsValue());
    EXPECT_TRUE(*read == app);
  }
}

TEST(PackageThreads, WriteRefusesTheFirstBadBlobInBlobOrder) {
  Application app = many_blobs();
  // Blobs 9 and 20 get a digest that does not fit their content, and blob 5 gets content that does
  // not fit its digest. Whichever thread finishes first, the error has to name blob 5, the lowest
  // of the three.
  app.blobs[9].digest = sha256(std::vector<std::uint8_t>{9});
  app.blobs[5].bytes[0] ^= 1;
  app.blobs[20].digest = {};
  for (const unsigned threads : THREAD_COUNTS) {
    SCOPED_TRACE(threads);
    EXPECT_THAT(app.write(WriteOptions{.threads = threads}),
                HoldsErrorContaining("Invalid(\"blob 5 has content digest "));
  }
}

TEST(PackageThreads, ReadRefusesTheFirstBadBlobInBlobOrder) {
  const Application app = many_blobs();
  const auto bytes = app.write();
  ASSERT_THAT(bytes, HoldsValue());
  // Blob 4 is noise (raw), blob 7 compresses (zstd).
  const auto flip_data = [](PackageBytes& p, capnp::uint blob) {
    // The last stored byte is changed. In a raw blob that is content, so the digest no longer
    // fits; in a zstd blob it belongs to the compressed frame, so the case for blob 7 expects only
    // the blob's number and not a particular error.
    const auto data = p.root().getBlobs()[blob].getData();
    p.patch(data.end() - 1, static_cast<std::uint8_t>(data[data.size() - 1] ^ 0x40));
  };
  const auto bad_codec = [](PackageBytes& p, capnp::uint blob) {
    // RAW and ZSTD are the codecs the schema knows here, and 2 is neither, as the expected
    // NotInSchema(2) says.
    p.patch_field(p.root().getBlobs()[blob], CODEC_AT, std::uint16_t{2});
  };
  // Each case damages the higher blob first, so the order of the damage cannot be mistaken for the
  // order of the blobs.
  const struct {
    std::string_view name;
    std::function<void(PackageBytes&)> damage;
    std::string_view error;
  } cases[] = {
      {"raw blob 4 and zstd blob 7 damaged",
       [&](PackageBytes& p) {
         flip_data(p, 7);
         flip_data(p, 4);
       },
       "Invalid(\"blob 4 has content digest "},
      {"zstd blob 7 damaged, blob 10 of an unknown codec",
       [&](PackageBytes& p) {
         // An unknown codec in a later blob must not win over damaged data in an earlier one, as
         // it would if all codecs were checked up front.
         bad_codec(p, 10);
         flip_data(p, 7);
       },
       "Invalid(\"blob 7 "},
      {"blob 2 of an unknown codec, zstd blob 7 damaged",
       [&](PackageBytes& p) {
         // The reverse of the case before: the unknown codec comes first in blob order, so it is
         // the one reported.
         flip_data(p, 7);
         bad_codec(p, 2);
       },
       "SchemaEnum(NotInSchema(2))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the intact bytes, so damage does not add up from case to case.
    PackageBytes package(*bytes);
    c.damage(package);
    for (const unsigned threads : THREAD_COUNTS) {
      SCOPED_TRACE(threads);
      EXPECT_THAT(Application::read(package.bytes, ReadOptions{.threads = threads}),
                  HoldsErrorContaining(std::string(c.error)));
    }
  }
}

// The encoder tries a blob's first block before the whole: content that
// starts incompressible is stored raw without compressing the rest.
TEST(PackageThreads, BlobsWhoseFirstBlockDoesNotShrinkAreStoredRaw) {
  // Both blobs are 1 MiB with 128 KiB of noise, at the start in one and from byte 917504 to the
  // end in the other. Only the position of the noise differs, so it alone decides between raw and
  // zstd.
  std::vector<std::uint8_t> noisy_start = noise(128 << 10, 3);
  noisy_start.resize(std::size_t{1} << 20, 0);
  std::vector<std::uint8_t> quiet_start(std::size_t{1} << 20, 0);
  const auto tail = noise(128 << 10, 4);
  std::copy(tail.begin(), tail.end(), quiet_start.begin() + (1 << 20) - (128 << 10));
  Application app;
  app.add_blobs({noisy_start, quiet_start});
  const auto bytes = app.write();
  ASSERT_THAT(bytes, HoldsValue());
  const std::vector<schema::BlobCodec> codecs = [&] {
    PackageBytes package(*bytes);
    std::vector<schema::BlobCodec> found;
    for (const auto blob : package.root().getBlobs()) found.push_back(blob.getCodec());
    return found;
  }();
  EXPECT_EQ(codecs,
            (std::vector<schema::BlobCodec>{schema::BlobCodec::RAW, schema::BlobCodec::ZSTD}));
  // This application has blobs and no other records, so it is read with validation off and only
  // the blobs are compared.
  auto read = Application::read(*bytes, ReadOptions{.validate = false});
  ASSERT_THAT(read, HoldsValue());
  EXPECT_TRUE(read->blobs == app.blobs);
}

}  // namespace
}  // namespace qel_package
