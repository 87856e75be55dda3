// The library's own door to the private digest index of `Application`.
//
// Only the library's sources and its own tests include this header: code
// outside the library cannot reach the index, so it cannot break the rule
// that `blob_indices` maps exactly every `blobs[i].digest` to `i`.
#pragma once

#include <cstddef>

#include <absl/container/flat_hash_map.h>

#include <qel_package/records.hpp>

namespace qel_package {

struct ApplicationAccess {
  /// The digest index type: blob digest to blob index.
  using BlobIndices = decltype(Application::blob_indices);

  /// The digest index of `application`, read-only.
  static const BlobIndices& blob_indices(const Application& application) {
    return application.blob_indices;
  }
  /// The digest index of `application`, for producers that fill `blobs`
  /// by other means than `add_blob` and must leave the index in step.
  static BlobIndices& blob_indices(Application& application) { return application.blob_indices; }
};

}  // namespace qel_package
