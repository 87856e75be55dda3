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

/// Only buffers above 32 MiB, the largest threshold glibc's malloc raises its
/// mmap threshold to, are advised: those are always fresh mappings. Smaller
/// ones may come from the heap, already touched and reused (a package's
/// blobs, one after another), where the advice measured up to twice slower
/// reads of many 16 MiB blobs and gains nothing.
inline constexpr std::size_t HUGE_PAGE_MIN_BYTES = (std::size_t{32} << 20) + 1;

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
