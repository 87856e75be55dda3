// `Application::add_blobs`: the result of `add_blob` one blob at a time,
// whatever the thread count.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <qel_package/records.hpp>
#include <qel_package/sha256.hpp>

#include "detail/application_access.hpp"
#include "sample_application.hpp"

namespace qel_package {
namespace {

using qel_package_test::counting_bytes;

void expect_same_store(const Application& batch, const Application& single) {
  EXPECT_TRUE(batch.blobs == single.blobs);
  const auto& index = ApplicationAccess::blob_indices(batch);
  ASSERT_EQ(index.size(), batch.blobs.size());
  for (std::size_t i = 0; i < batch.blobs.size(); ++i) {
    const auto entry = index.find(batch.blobs[i].digest);
    ASSERT_NE(entry, index.end()) << "blob " << i;
    EXPECT_EQ(entry->second, i);
  }
}

// Repeats inside the batch and of blobs added before it, empty blobs, and
// odd lengths; two batches in a row, of enough bytes for several threads.
TEST(AddBlobs, GivesTheResultOfAddBlobOneByOne) {
  std::vector<std::vector<std::uint8_t>> pool;
  for (std::size_t i = 0; i < 9; ++i) {
    pool.push_back(counting_bytes(i * 61 * 1024 + i, static_cast<std::uint8_t>(i)));
  }
  std::mt19937 random(7);
  for (const unsigned threads : {1u, 2u, 5u, 0u}) {
    SCOPED_TRACE(threads);
    Application single;
    Application batch;
    single.add_blob(pool[3]);
    batch.add_blob(pool[3]);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::vector<std::uint8_t>> contents;
      for (int k = 0; k < 50; ++k) contents.push_back(pool[random() % pool.size()]);
      std::vector<std::size_t> expected;
      for (const auto& content : contents) expected.push_back(single.add_blob(content));
      EXPECT_EQ(batch.add_blobs(contents, threads), expected);
      expect_same_store(batch, single);
    }
  }
  Application empty;
  EXPECT_TRUE(empty.add_blobs({}).empty());
  EXPECT_TRUE(empty.blobs.empty());
}

TEST(AddBlobsDeathTest, StopsOnDifferentBytesUnderOneDigest) {
  Application app;
  const std::vector<std::uint8_t> added = counting_bytes(4);
  app.blobs.push_back(Blob{sha256(added), {9, 8, 7}});
  ApplicationAccess::blob_indices(app)[sha256(added)] = 0;
  EXPECT_DEATH(app.add_blobs({counting_bytes(2), added}, 2),
               "assertion failed: stored == added.*\n  stored: 3 bytes \\[09 08 07\\]");
}

}  // namespace
}  // namespace qel_package
