// The allocation hook of the out-of-memory test binary, which replaces the
// global allocation functions (out_of_memory_test.cpp defines them).
#pragma once

#include <atomic>

namespace qel_package_test {

/// Set by a test: the next allocation of the binary throws std::bad_alloc,
/// and clears it.
extern std::atomic<bool> fail_next_allocation;

}  // namespace qel_package_test
