// The out-of-memory paths of the package writer: memory that runs out is an
// error value, and what the writer was building is released safely.
#include <cerrno>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qel_package
