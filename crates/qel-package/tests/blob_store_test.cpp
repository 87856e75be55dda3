/*
 * Checks that an application's blob list and its digest index stay in agreement while blobs are
 * added. Most cases drive add_blob and then walk the whole store with one shared helper, which
 * recomputes digests from the stored bytes. The death tests write to the list and the index
 * directly, because add_blob by itself would not create the inconsistent states they need.
 */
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

// The digest index maps exactly every blob's digest to its position.
void expect_index_in_step(const Application& app) {
  const auto& index = ApplicationAccess::blob_indices(app);
  // Equal sizes matter as much as the lookups below: together they show that no stale digest is
  // left in the index.
  ASSERT_EQ(index.size(), app.blobs.size());
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    EXPECT_EQ(app.blobs[i].digest, sha256(app.blobs[i].bytes)) << "blob " << i;
    const auto entry = index.find(app.blobs[i].digest);
    ASSERT_NE(entry, index.end()) << "blob " << i;
    EXPECT_EQ(entry->second, i);
  }
}

TEST(AddBlob, StoresEachContentOnceInOrderOfFirstAppearance) {
  Application app;
  EXPECT_EQ(app.add_blob(counting_bytes(10)), 0u);
  EXPECT_EQ(app.add_blob(counting_bytes(10)), 0u);
  EXPECT_EQ(app.add_blob({}), 1u);
  EXPECT_EQ(app.add_blob(counting_bytes(10, 1)), 2u);
  EXPECT_EQ(app.add_blob({}), 1u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[0].bytes, counting_bytes(10));
  EXPECT_TRUE(app.blobs[1].bytes.empty());
  EXPECT_EQ(app.blobs[2].bytes, counting_bytes(10, 1));
  expect_index_in_step(app);
}

TEST(AddBlob, KeepsTheDigestIndexInStepAfterAnySequence) {
  // A small pool makes repeats frequent; lengths cross the hasher's block size.
  std::vector<std::vector<std::uint8_t>> pool;
  // The first content is empty and the last has 11 * 37 = 407 bytes, so repeats of the empty blob
  // are exercised too.
  for (std::size_t i = 0; i < 12; ++i)
    pool.push_back(counting_bytes(i * 37, static_cast<std::uint8_t>(i)));
  std::mt19937 random(20240917);
  for (int round = 0; round < 20; ++round) {
    Application app;
    std::vector<std::size_t> first_index(pool.size(), SIZE_MAX);
    for (int step = 0; step < 40; ++step) {
      const std::size_t pick = random() % pool.size();
      const std::size_t index = app.add_blob(pool[pick]);
      // SIZE_MAX marks a content not yet added in this round. Its first addition must append, so
      // the returned index is the last one; later additions must return that same index.
      if (first_index[pick] == SIZE_MAX) {
        EXPECT_EQ(index, app.blobs.size() - 1);
        first_index[pick] = index;
      }
      EXPECT_EQ(index, first_index[pick]);
    }
    expect_index_in_step(app);
  }
}

// A collision cannot be found, but planting a blob under a wrong digest
// provokes the same comparison failure.
TEST(AddBlobDeathTest, StopsOnDifferentBytesUnderOneDigest) {
  Application app;
  const std::vector<std::uint8_t> added = counting_bytes(4);
  app.blobs.push_back(Blob{sha256(added), {9, 8, 7}});
  // The push above bypasses add_blob, so the index entry has to be planted by hand for the lookup
  // to reach the wrong bytes.
  ApplicationAccess::blob_indices(app)[sha256(added)] = 0;
  EXPECT_DEATH(app.add_blob(added),
               "assertion failed: stored == added.*\n  stored: 3 bytes \\[09 08 07\\]\n"
               "   added: 4 bytes \\[00 01 02 03\\]");

  // Long vectors show their first bytes and how many more there are.
  Application long_app;
  const std::vector<std::uint8_t> long_added = counting_bytes(1000);
  long_app.blobs.push_back(Blob{sha256(long_added), counting_bytes(1000, 1)});
  ApplicationAccess::blob_indices(long_app)[sha256(long_added)] = 0;
  // The message shows 32 bytes, 00 to 1f, which leaves 1000 - 32 = 968.
  EXPECT_DEATH(long_app.add_blob(long_added),
               "added: 1000 bytes \\[00 01 .* 1f \\.\\.\\. 968 more\\]");
}

TEST(AddBlobDeathTest, StopsOnAnIndexEntryPastTheBlobs) {
  Application app;
  // No blob exists, so index 5 must be stopped by the bounds assertion before any stored bytes are
  // compared.
  ApplicationAccess::blob_indices(app)[sha256({})] = 5;
  EXPECT_DEATH(app.add_blob({}), "assertion failed: index < blobs.size\\(\\)");
}

}  // namespace
}  // namespace qel_package
