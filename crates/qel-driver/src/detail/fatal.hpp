// Programming errors and exhausted memory in the driver core stop the
// program with a message; they are never error values, and nothing is
// thrown out of the library.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

namespace qel_driver::detail {

/// Prints "qel_driver: <what>" to the standard error and aborts.
[[noreturn]] inline void stop_program(const char* what) {
  std::fprintf(stderr, "qel_driver: %s\n", what);
  std::abort();
}

/// Reserves room for `count` elements, or stops the program naming `what`
/// when the memory cannot be had.
template <class T>
void reserve_or_stop(std::vector<T>& vector, std::size_t count, const char* what) {
  try {
    vector.reserve(count);
  } catch (const std::bad_alloc&) {
    stop_program(what);
  } catch (const std::length_error&) {
    stop_program(what);
  }
}

}  // namespace qel_driver::detail
