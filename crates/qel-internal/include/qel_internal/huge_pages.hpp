// Transparent huge pages for large fresh buffers: one fault per 2 MiB instead
// of one per 4 KiB, which is half the cost of filling a new multi-MiB buffer.
// Private to the build (never installed).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel_internal {

/// Buffers below this size gain little from huge pages and may share their
/// pages with other allocations, so they are left alone.
inline constexpr std::size_t HUGE_PAGE_MIN_BYTES = std::size_t{4} << 20;

/// Asks the kernel to back the whole pages of `[data, data + size)` with
/// transparent huge pages. Call it before the buffer is first touched; it is
/// advice only, and a refusal (no THP, an old kernel) changes nothing.
inline void advise_huge_pages(void* data, std::size_t size) noexcept {
  if (data == nullptr || size < HUGE_PAGE_MIN_BYTES) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

/// Reserves room for `size` bytes in an empty `buffer` and advises huge pages
/// for it, so that the bytes written next land on huge pages.
inline void reserve_huge(std::vector<std::uint8_t>& buffer, std::size_t size) {
  buffer.reserve(size);
  advise_huge_pages(buffer.data(), buffer.capacity());
}

}  // namespace qel_internal
