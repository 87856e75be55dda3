// The self-check program's table and suite entry, generated from lib.cpp at build time.
#pragma once

#include <span>

#include <qel_harness/check.hpp>

namespace qel_driver::tests {

/// The four checks of the driver core, sorted by name.
extern const std::span<const qel_harness::CheckDescriptor> CHECKS;

/// The suite entry: hands CHECKS to the runner's static entry.
void main();

}  // namespace qel_driver::tests
