// The out-of-memory paths of the package operations.
//
// This test binary replaces the global allocation functions so that a test
// can make the next allocation fail. It is a binary of its own so that the
// replacement touches no other tests. The aligned forms stay the runtime's:
// nothing here mixes them with these.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include <qel_package/records.hpp>
#include <qel_test_support.hpp>

#include "detail/application_access.hpp"
#include "failing_allocation.hpp"
#include "sample_application.hpp"

std::atomic<bool> qel_package_test::fail_next_allocation{false};
std::atomic<long> qel_package_test::allocations_before_failure{-1};

namespace {

using qel_package_test::fail_next_allocation;

void* allocate(std::size_t size) {
  if (fail_next_allocation.exchange(false)) throw std::bad_alloc();
  if (qel_package_test::allocations_before_failure.load(std::memory_order_relaxed) >= 0 &&
      qel_package_test::allocations_before_failure.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace qel_package {
namespace {

using qel_package_test::counting_bytes;
using qel_package_test::segment;

// A hash table that fails to grow cannot even be destroyed safely, so its
// allocator stops the program: in the digest index and in the checks.
TEST(OutOfMemoryDeathTest, HashTablesStopTheProgram) {
  const char* const STOPPED = "^qel_package: out of memory for a table of [0-9]+ bytes\n$";

  // The first blob of an application is the first entry of its digest
  // index, which allocates before the blob is stored.
  Application first_blob;
  std::vector<std::uint8_t> bytes = counting_bytes(10);
  EXPECT_DEATH(
      {
        fail_next_allocation = true;
        (void)first_blob.add_blob(std::move(bytes));
      },
      STOPPED);

  // Nothing but the digest index allocates in this copy.
  Application indexed;
  indexed.compiler_version.clear();
  ApplicationAccess::blob_indices(indexed)[Digest{}] = 0;
  EXPECT_DEATH(
      {
        fail_next_allocation = true;
        const Application copy = indexed;
      },
      STOPPED);

  const Application sample = qel_package_test::sample_application();
  EXPECT_DEATH(
      {
        fail_next_allocation = true;
        (void)sample.validate();
      },
      STOPPED);
}

TEST(OutOfMemoryDeathTest, AddBlobStopsWhenTheBlobsCannotGrow) {
  Application app;
  (void)app.add_blob(counting_bytes(4));
  // Room in the index, none in the list: the list's growth is the next allocation.
  ApplicationAccess::blob_indices(app).reserve(8);
  app.blobs.shrink_to_fit();
  std::vector<std::uint8_t> bytes = counting_bytes(12);
  EXPECT_DEATH(
      {
        fail_next_allocation = true;
        (void)app.add_blob(std::move(bytes));
      },
      "^qel_package: out of memory while adding a blob of 12 bytes\n$");
}

TEST(OutOfMemory, TileImageReportsAnImageItCannotAllocate) {
  Application app;
  (void)app.add_blob(counting_bytes(64));
  app.tiles.push_back(TileImage{.physical_tile = 5,
                                .entry_point = 0,
                                .command_address = 0,
                                .diagnostic_address = 0,
                                .segments = {segment(512, 16, 4, 16)}});
  fail_next_allocation = true;
  const auto image = app.tile_image(5);
  fail_next_allocation = false;
  EXPECT_THAT(image, qel_test::HoldsError(PackageError::invalid(
                         "tile image of physical tile 5 needs 16 bytes, more than can be "
                         "allocated")));
  // Nothing is left behind: the next call assembles the image.
  EXPECT_THAT(app.tile_image(5), qel_test::HoldsValue(counting_bytes(16, 4)));
}

}  // namespace
}  // namespace qel_package
