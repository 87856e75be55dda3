// The library's own door to the private digest index of `Application`.
//
// Only the library's sources and its own tests include this header: code
// outside the library cannot reach the index, so it cannot break the rule
// that `blob_indices` maps exactly every `blobs[i].digest` to `i`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include <qel_package/records.hpp>
#include <qel_package/stopping_allocator.hpp>

namespace qel_package {

/// The table behind a `DigestIndex` handle.
struct DigestIndex::Table {
  absl::flat_hash_map<Digest, std::size_t, absl::Hash<Digest>, std::equal_to<Digest>,
                      StoppingAllocator<std::pair<const Digest, std::size_t>>>
      map;
};

struct ApplicationAccess {
  /// The digest index type: blob digest to blob index.
  using BlobIndices = decltype(DigestIndex::Table::map);

  /// The digest index of `application`, read-only.
  static const BlobIndices& blob_indices(const Application& application) {
    static const BlobIndices EMPTY;
    const auto& table = application.blob_indices.table_;
    return table ? table->map : EMPTY;
  }
  /// The digest index of `application`, for producers that fill `blobs`
  /// by other means than `add_blob` and must leave the index in step.
  static BlobIndices& blob_indices(Application& application) {
    auto& table = application.blob_indices.table_;
    if (!table) table.reset(new_table(nullptr));
    return table->map;
  }

  /// A new table, empty or a copy of `*from`. Running out of memory stops
  /// the program, as for every allocation of the index (StoppingAllocator).
  static DigestIndex::Table* new_table(const DigestIndex::Table* from) {
    DigestIndex::Table* memory = StoppingAllocator<DigestIndex::Table>().allocate(1);
    return from ? new (memory) DigestIndex::Table(*from) : new (memory) DigestIndex::Table();
  }
};

}  // namespace qel_package
