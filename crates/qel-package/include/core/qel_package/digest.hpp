// The canonical digest of an application and its text form.
//
// `Application::build_digest` is SHA-256 over the encoding below. Package
// files store the digest for years, so the encoding is a format: any change
// to it must change the version tag, so that digests of two encodings can
// never be mistaken for one another.
//
// Encoding, version 1. Integers are little-endian; `u32` is 4 bytes, `u64` 8
// bytes. `len(n)` is `n` as a u64 (`hash_len`). `str(s)` is `len(byte length
// of s)` followed by the UTF-8 bytes of `s` (`hash_string`). A list is
// `len(element count)` followed by its elements in list order. Records are
// fed field by field in declaration order, with a record's scalar fields and
// texts before its lists:
//
//   tag          the 14 bytes "qel-app-digest", then the 12 bytes "version 0001"
//   application  str(compiler_version), list(blobs), list(tiles), list(inputs),
//                list(outputs), list(weights), host_exchange,
//                list(entry_points), list(device_config_writes)
//   blob         digest (32 bytes), len(byte length)   -- the content enters
//                                                         only through its digest
//   tile image   u32 physical_tile, u32 entry_point, u32 command_address,
//                u32 diagnostic_address, list(segments)
//   segment      u32 address, u32 memory_size, len(blob), u64 blob_offset,
//                u32 file_size, u32 flags
//   binding      str(name), str(dtype), list(shape: u32 each), list(slices)
//   region slice u32 tile, u32 tile_address, u64 file_offset, u64 size
//   host exch.   u32 startup_mark, u32 command_page, u64 command_offset,
//                list(pages), list(attach_order: u32 each), list(calls)
//   host page    u32 index, u64 size
//   host call    str(name), u32 command, u32 phases, u32 invocations,
//                list(inputs), list(outputs),
//                list(input_batch_ends: u32 each), list(output_batch_ends: u32 each)
//   host slice   u32 page, u64 page_offset, u64 file_offset, u64 size
//   entry point  str(name), u32 command, u32 external_syncs
//   config write u32 offset, u32 value
//
// Every variable-length part carries its length, so no two different
// applications feed the same byte string. The digest index, the history of
// `add_blob` calls and hash seeds take no part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <qel_package/records.hpp>
#include <qel_package/sha256.hpp>

namespace qel_package {

/// First tag of the encoding: names it.
inline constexpr std::string_view DIGEST_ENCODING_TAG = "qel-app-digest";
/// Second tag of the encoding: names its version.
inline constexpr std::string_view DIGEST_VERSION_TAG = "version 0001";

/// The 64 lowercase hexadecimal digits of `digest`, high half-byte first.
[[nodiscard]] std::string hex_digest(const Digest& digest);

/// Feeds `length` into `hash` as a little-endian u64.
void hash_len(Sha256& hash, std::size_t length);

/// Feeds the byte length of `value` through `hash_len`, then its bytes.
void hash_string(Sha256& hash, std::string_view value);

}  // namespace qel_package
