// The content-addressed blob store of an application.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <qel_package/digest.hpp>
#include <qel_package/records.hpp>
#include <qel_package/sha256.hpp>

#include "detail/application_access.hpp"

namespace qel_package {
namespace {

// Bytes of each side that a collision report shows; enough to see where two
// blobs part without flooding the terminal with megabytes of hex.
constexpr std::size_t SHOWN_BYTES = 32;

std::string abbreviated(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  const std::size_t shown = bytes.size() < SHOWN_BYTES ? bytes.size() : SHOWN_BYTES;
  for (std::size_t i = 0; i < shown; ++i) {
    fmt::format_to(std::back_inserter(text), "{}{:02x}", i == 0 ? "" : " ", bytes[i]);
  }
  if (shown < bytes.size())
    fmt::format_to(std::back_inserter(text), " ... {} more", bytes.size() - shown);
  text += "]";
  return text;
}

[[noreturn]] void stop(const std::string& report) {
  std::fputs(report.c_str(), stderr);
  std::abort();
}

// Two different byte strings under one SHA-256 digest cannot come from any
// input in practice; the program stops the way a failed equality assertion
// does, showing both sides.
[[noreturn]] void stop_on_collision(const Digest& digest, std::size_t index,
                                    std::span<const std::uint8_t> stored,
                                    std::span<const std::uint8_t> added) {
  stop(fmt::format(
      "assertion failed: stored == added (blob {} has digest {} but other bytes than the blob "
      "being added)\n  stored: {} bytes {}\n   added: {} bytes {}\n",
      index, hex_digest(digest), stored.size(), abbreviated(stored), added.size(),
      abbreviated(added)));
}

}  // namespace

DigestIndex::DigestIndex() noexcept = default;
DigestIndex::DigestIndex(const DigestIndex& other)
    : table_(other.table_ ? ApplicationAccess::new_table(other.table_.get()) : nullptr) {}
DigestIndex::DigestIndex(DigestIndex&& other) noexcept = default;
DigestIndex& DigestIndex::operator=(const DigestIndex& other) {
  if (this != &other) *this = DigestIndex(other);
  return *this;
}
DigestIndex& DigestIndex::operator=(DigestIndex&& other) noexcept = default;
DigestIndex::~DigestIndex() = default;

std::size_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  const Digest digest = sha256(bytes);
  const auto [entry, inserted] =
      ApplicationAccess::blob_indices(*this).try_emplace(digest, blobs.size());
  if (!inserted) {
    const std::size_t index = entry->second;
    if (index >= blobs.size()) {
      stop(
          fmt::format("assertion failed: index < blobs.size() (the digest index maps {} to blob "
                      "{} of {})\n",
                      hex_digest(digest), index, blobs.size()));
    }
    if (!std::ranges::equal(blobs[index].bytes, bytes)) {
      stop_on_collision(digest, index, blobs[index].bytes, bytes);
    }
    return index;
  }
  // Running out of memory stops the program, as for every allocation: the
  // digest index's allocator stops it there, and here it must not leave an
  // index entry that names a missing blob.
  const std::size_t size = bytes.size();
  try {
    blobs.push_back(Blob{digest, std::move(bytes)});
  } catch (const std::bad_alloc&) {
    // No formatting here: it would need the memory that just ran out.
    std::fprintf(stderr, "qel_package: out of memory while adding a blob of %zu bytes\n", size);
    std::abort();
  }
  return blobs.size() - 1;
}

}  // namespace qel_package
