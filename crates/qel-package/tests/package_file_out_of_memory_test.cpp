// The out-of-memory paths of the package writer: memory that runs out is an
// error value, and what the writer was building is released safely.
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <capnp/message.h>

#include <qel_package/mapping.hpp>
#include <qel_package/package_file.hpp>
#include <qel_test_support.hpp>

#include "failing_allocation.hpp"
#include "sample_application.hpp"

namespace qel_package {
namespace {

using qel_package_test::fail_next_allocation;

TEST(OutOfMemory, WriteReportsMemoryItCannotAllocate) {
  const Application app = qel_package_test::sample_application();
  // A first write sets up what lives as long as the process (the logger
  // registry), so that the next allocation is the writer's own.
  ASSERT_THAT(app.write(), qel_test::HoldsValue());
  fail_next_allocation = true;
  const auto bytes = app.write();
  fail_next_allocation = false;
  EXPECT_THAT(bytes, qel_test::HoldsError(PackageError::io_errno(ENOMEM)));
  EXPECT_THAT(app.write(), qel_test::HoldsValue());
}

// Every allocation of a write on several threads fails in turn: each run
// ends in ENOMEM or, once the failure would come after its last allocation,
// in the same bytes as one thread writes; a failure on a worker thread is an
// error value like any other. (A read cannot be run this way: the digest
// index it fills stops the program when its memory runs out.)
TEST(OutOfMemory, ThreadedWriteReportsEveryAllocationThatFails) {
  using qel_package_test::allocations_before_failure;
  Application app = qel_package_test::sample_application();
  std::vector<std::uint8_t> noisy(700 << 10);
  std::uint32_t state = 1;
  for (auto& byte : noisy) {
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  app.add_blobs({noisy, std::vector<std::uint8_t>(700 << 10, 7),
                 qel_package_test::counting_bytes(700 << 10)});
  const auto expected = app.write(WriteOptions{.threads = 1});
  ASSERT_THAT(expected, qel_test::HoldsValue());
  for (long failing = 0;; failing += failing < 64 ? 1 : 7) {
    allocations_before_failure = failing;
    const auto bytes = app.write(WriteOptions{.threads = 3});
    const bool fired = allocations_before_failure.exchange(-1) < 0;
    if (!fired) {
      ASSERT_THAT(bytes, qel_test::HoldsValue());
      EXPECT_TRUE(*bytes == *expected);
      break;
    }
    EXPECT_THAT(bytes, qel_test::HoldsError(PackageError::io_errno(ENOMEM)))
        << "allocation " << failing;
  }
}

// The mapping readers are public: a caller may read a message with a traversal
// limit far looser than its size, so a list can claim more than memory holds.
TEST(OutOfMemory, MappingReadersReportMemoryTheyCannotAllocate) {
  const Application app = qel_package_test::sample_application();
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<schema::Application>();
  write_tiles(root.initTiles(static_cast<unsigned>(app.tiles.size())), app.tiles);
  write_bindings(root.initInputs(static_cast<unsigned>(app.inputs.size())), app.inputs);
  write_host_exchange(root.initHostExchange(), app.host_exchange);
  const auto message = root.asReader();
  ASSERT_FALSE(app.tiles.empty());
  ASSERT_FALSE(app.inputs.empty());
  ASSERT_FALSE(app.host_exchange.pages.empty());

  const std::function<std::optional<PackageError>()> reads[] = {
      [&]() -> std::optional<PackageError> {
        auto tiles = read_tiles(message.getTiles());
        if (tiles) return std::nullopt;
        return tiles.error();
      },
      [&]() -> std::optional<PackageError> {
        auto bindings = read_bindings(message.getInputs());
        if (bindings) return std::nullopt;
        return bindings.error();
      },
      [&]() -> std::optional<PackageError> {
        auto host = read_host_exchange(message.getHostExchange());
        if (host) return std::nullopt;
        return host.error();
      },
  };
  for (const auto& read : reads) {
    ASSERT_EQ(read(), std::nullopt);
    fail_next_allocation = true;
    const auto failure = read();
    fail_next_allocation = false;
    EXPECT_EQ(failure, PackageError::io_errno(ENOMEM));
  }
}

}  // namespace
}  // namespace qel_package
