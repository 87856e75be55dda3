// The package view beyond the reader's tables (package_file_test.cpp runs
// those through the view too): blobs handed out in place or decoded into the
// caller's buffer, verification on demand, and a file cut short under a
// live view.
#include <qel_package/package_view.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>

#include "message_fixtures.hpp"
#include "qel_test_support.hpp"
#include "sample_application.hpp"
#include "temp_dir.hpp"

namespace qel_package {
namespace {

namespace fs = std::filesystem;
using qel_package_test::noise;
using qel_package_test::sample_application;
using qel_package_tests::TempDir;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsValue;

// Every view of a file: copied or mapped, verified at once or on demand.
const ViewOptions VIEWS[] = {
    {.verify_on_demand = false},
    {.verify_on_demand = true},
    {.verify_on_demand = false, .copy_below = 0},
    {.verify_on_demand = true, .copy_below = 0},
};

// The sample application with a raw blob of noise (blob 2) and a
// compressible one (blob 3), written to `path`.
Application written_to(const fs::path& path, std::size_t noise_bytes = 100000) {
  Application app = sample_application();
  app.add_blob(noise(noise_bytes, 7));
  app.add_blob(std::vector<std::uint8_t>(200000, 0x5a));
  EXPECT_THAT(app.write(path), HoldsValue());
  return app;
}

void flip_byte(const fs::path& path, std::uint64_t at) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(at));
  const char byte = static_cast<char>(file.get() ^ 1);
  file.seekp(static_cast<std::streamoff>(at));
  file.put(byte);
}

// Where blob `index` of `view` is stored in its message.
std::uint64_t stored_offset(const PackageView& view, std::size_t index) {
  std::vector<std::uint8_t> unused;
  const auto blob = view.blob(index, unused);
  EXPECT_THAT(blob, HoldsValue());
  return static_cast<std::uint64_t>(blob->data() - view.message().data());
}

TEST(PackageView, HandsOutEveryBlobAsTheApplicationHoldsIt) {
  const TempDir dir;
  const fs::path path = dir.path() / "app.qel";
  const Application app = written_to(path);
  for (const ViewOptions& options : VIEWS) {
    SCOPED_TRACE(testing::Message() << "on demand " << options.verify_on_demand << ", copy below "
                                    << options.copy_below);
    auto view = PackageView::open(path, options);
    ASSERT_THAT(view, HoldsValue());
    EXPECT_EQ(view->records().tiles, app.tiles);
    EXPECT_EQ(view->records().host_exchange, app.host_exchange);
    ASSERT_EQ(view->blob_count(), app.blobs.size());
    std::vector<std::uint8_t> buffer;
    for (std::size_t i = 0; i < app.blobs.size(); ++i) {
      EXPECT_EQ(view->records().blobs[i].digest, app.blobs[i].digest);
      EXPECT_TRUE(view->records().blobs[i].bytes.empty());
      EXPECT_EQ(view->blob_size(i), app.blobs[i].bytes.size());
      const auto content = view->blob(i, buffer);
      ASSERT_THAT(content, HoldsValue());
      EXPECT_TRUE(std::ranges::equal(*content, app.blobs[i].bytes)) << "blob " << i;
      // A raw blob is the package's own bytes; a zstd blob is the caller's buffer.
      const bool in_message = content->data() >= view->message().data() &&
                              content->data() < view->message().data() + view->message().size();
      EXPECT_EQ(in_message, !view->blob_compressed(i)) << "blob " << i;
    }
    EXPECT_TRUE(view->blob_compressed(3));
    // The buffer's memory is reused for the next blob it holds.
    ASSERT_THAT(view->blob(3, buffer), HoldsValue());
    const std::uint8_t* reused = buffer.data();
    ASSERT_THAT(view->blob(3, buffer), HoldsValue());
    EXPECT_EQ(buffer.data(), reused);
    EXPECT_THAT(view->verify(), HoldsValue());
    EXPECT_THAT(view->blob(app.blobs.size(), buffer),
                HoldsErrorContaining("blob 4 is beyond the package's 4 blobs"));
  }
}

// On demand, a damaged blob is refused when it is asked for, and the others
// are still handed out.
TEST(PackageView, OnDemandNeverHandsOutAnUnverifiedBlob) {
  const TempDir dir;
  const fs::path path = dir.path() / "app.qel";
  const Application app = written_to(path);
  std::uint64_t at = 0;
  {
    auto view = PackageView::open(path);
    ASSERT_THAT(view, HoldsValue());
    at = stored_offset(*view, 2) + 1000;
  }
  flip_byte(path, at);
  for (const ViewOptions& options : VIEWS) {
    SCOPED_TRACE(testing::Message() << "on demand " << options.verify_on_demand << ", copy below "
                                    << options.copy_below);
    auto view = PackageView::open(path, options);
    if (!options.verify_on_demand) {
      EXPECT_THAT(view, HoldsErrorContaining("blob 2 has content digest "));
      continue;
    }
    ASSERT_THAT(view, HoldsValue());
    std::vector<std::uint8_t> buffer;
    EXPECT_THAT(view->blob(2, buffer), HoldsErrorContaining("blob 2 has content digest "));
    EXPECT_THAT(view->blob(2, buffer), HoldsErrorContaining("blob 2 has content digest "));
    EXPECT_THAT(view->verify(), HoldsErrorContaining("blob 2 has content digest "));
    const auto first = view->blob(1, buffer);
    ASSERT_THAT(first, HoldsValue());
    EXPECT_TRUE(std::ranges::equal(*first, app.blobs[1].bytes));
  }
}

// Another process cuts a mapped package short under a live view: each blob
// whose bytes are gone, and every blob handed out after the cut, is an
// error value, never a fault. A package read into memory stays readable.
TEST(PackageView, FileCutShortUnderALiveViewGivesAnError) {
  const TempDir dir;
  const fs::path path = dir.path() / "app.qel";
  const Application app = written_to(path, std::size_t{4} << 20);
  const std::uint64_t size = fs::file_size(path);
  const ViewOptions copied{.copy_below = std::numeric_limits<std::uint64_t>::max()};
  for (const ViewOptions& options : {copied, VIEWS[2], VIEWS[3]}) {
    SCOPED_TRACE(testing::Message() << "on demand " << options.verify_on_demand << ", copy below "
                                    << options.copy_below);
    ASSERT_THAT(app.write(path), HoldsValue());
    auto view = PackageView::open(path, options);
    ASSERT_THAT(view, HoldsValue());
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size / 2)), 0);
    std::vector<std::uint8_t> buffer;
    if (options.copy_below > size) {
      // Read into memory: the file's fate does not reach the view.
      EXPECT_THAT(view->verify(), HoldsValue());
      auto content = view->blob(2, buffer);
      ASSERT_THAT(content, HoldsValue());
      EXPECT_TRUE(std::ranges::equal(*content, app.blobs[2].bytes));
      continue;
    }
    EXPECT_THAT(view->blob(0, buffer), HoldsErrorContaining("another process cut it short"));
    EXPECT_THAT(view->blob(2, buffer), HoldsErrorContaining("another process cut it short"));
    EXPECT_THAT(view->blob(3, buffer), HoldsErrorContaining("another process cut it short"));
    EXPECT_THAT(view->verify(), HoldsErrorContaining("another process cut it short"));
  }
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
}

// `Application::read` of a file maps a large one and reads its blobs from
// the file; the application is the one written.
TEST(PackageView, ReadOfALargeFileGivesTheApplication) {
  const TempDir dir;
  const fs::path path = dir.path() / "app.qel";
  const Application app = written_to(path, std::size_t{3} << 20);
  ASSERT_GE(fs::file_size(path), DEFAULT_VIEW_COPY_BYTES);
  auto read = Application::read(path);
  ASSERT_THAT(read, HoldsValue());
  EXPECT_TRUE(*read == app);
}

}  // namespace
}  // namespace qel_package
