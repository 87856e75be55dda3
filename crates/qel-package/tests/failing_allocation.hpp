// The allocation hook of the out-of-memory test binary, which replaces the
// global allocation functions (out_of_memory_test.cpp defines them).
#pragma once

#include <atomic>

namespace qel_package_test {

/// Set by a test: the next allocation of the binary throws std::bad_alloc,
/// and clears it.
extern std::atomic<bool> fail_next_allocation;

/// Set by a test to n >= 0: the allocation n allocations from now, on any
/// thread, throws std::bad_alloc; -1 (the default) fails none.
extern std::atomic<long> allocations_before_failure;

}  // namespace qel_package_test
