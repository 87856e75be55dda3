// The allocator of the package library's hash tables (the digest index of
// `Application` and the working sets of the checks).
//
// Abseil's hash containers are not safe against an allocation that throws
// while they grow: the failed growth leaves a capacity that does not match
// their storage, and their destructor then releases memory they do not own.
// So they must never see std::bad_alloc; with this allocator, running out of
// memory stops the program instead, as for every allocation of the package
// operations.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

namespace qel_package {

/// `std::allocator<T>`, except that a failed allocation prints
/// "qel_package: out of memory for a table of <n> bytes" and aborts.
template <class T>
struct StoppingAllocator {
  using value_type = T;

  StoppingAllocator() noexcept = default;
  template <class U>
  StoppingAllocator(const StoppingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  /// Room for `count` elements; never throws.
  [[nodiscard]] T* allocate(std::size_t count) noexcept {
    try {
      return std::allocator<T>().allocate(count);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // No formatting beyond printf: it would need the memory that just ran out.
    std::fprintf(stderr, "qel_package: out of memory for a table of %zu bytes\n",
                 count * sizeof(T));
    std::abort();
  }

  /// Releases what `allocate(count)` returned.
  void deallocate(T* memory, std::size_t count) noexcept {
    std::allocator<T>().deallocate(memory, count);
  }

  friend bool operator==(const StoppingAllocator&, const StoppingAllocator&) noexcept {
    return true;
  }
};

}  // namespace qel_package
