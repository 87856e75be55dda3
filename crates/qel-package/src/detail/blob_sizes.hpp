// The content sizes of an application's blobs, for the records' checks and
// digest when the contents themselves are not held (a package viewed in
// place keeps them in its file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <qel_package/error.hpp>
#include <qel_package/records.hpp>

namespace qel_package::detail {

/// The blob sizes of the checks: those of the contents `blobs` hold, or
/// `sizes` given apart (blob `i` of `sizes[i]` bytes).
class BlobSizes {
 public:
  /// The sizes of the contents of `blobs`.
  BlobSizes(const std::vector<Blob>& blobs)
      : blobs_(blobs) {}  // NOLINT(google-explicit-constructor)
  /// Sizes given apart from any content.
  explicit BlobSizes(std::span<const std::uint64_t> sizes) : sizes_(sizes), apart_(true) {}

  /// How many blobs there are.
  [[nodiscard]] std::size_t size() const { return apart_ ? sizes_.size() : blobs_.size(); }
  /// The content size of blob `i`, below `size()`.
  [[nodiscard]] std::uint64_t operator[](std::size_t i) const {
    return apart_ ? sizes_[i] : blobs_[i].bytes.size();
  }

 private:
  std::span<const Blob> blobs_;
  std::span<const std::uint64_t> sizes_;
  bool apart_ = false;
};

/// `app.build_digest()` with the blob sizes `sizes`.
[[nodiscard]] Digest build_digest(const Application& app, BlobSizes sizes);

/// `app.validate()` with the blob sizes `sizes`.
[[nodiscard]] std::expected<void, PackageError> validate(const Application& app, BlobSizes sizes);

}  // namespace qel_package::detail
