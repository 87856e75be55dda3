// Package files: one application as one Cap'n Proto message.
//
// Layout (schema/application.capnp, root `Application`): the standard stream
// framing (segment table, then segments), unpacked, with format version
// `PACKAGE_FORMAT_VERSION`. A blob is stored raw or as one zstd frame that
// declares its content size; its key and stored digest are the SHA-256 of
// the content, never of the stored form, so a change of zstd level or
// library version keeps every key. The same application always gives the
// same bytes: one segment of exactly the message's size (further segments of
// fixed sizes only for a message beyond the 4 GiB one segment holds), no
// timestamps, lists in record order. Every package carries the application
// digest and a root struct with every field of its format version: the
// reader refuses a shorter root, whose missing fields would read as absent.
//
// `Application::write` and `Application::read` (records.hpp) take the
// options below; reading never trusts the bytes it reads.
#pragma once

#include <cstdint>

#include <qel_package/records.hpp>

namespace qel_package {

/// The format version the writer writes; the reader refuses every other.
inline constexpr std::uint32_t PACKAGE_FORMAT_VERSION = 1;

/// The zstd level of the writer unless told otherwise: fast, and within a
/// few percent of the higher levels on tile program images.
inline constexpr int DEFAULT_ZSTD_LEVEL = 3;

/// Largest blob content the reader accepts unless told otherwise (4 GiB):
/// a bound on the one allocation that a blob's declared size asks for.
inline constexpr std::uint64_t DEFAULT_MAX_BLOB_SIZE = std::uint64_t{1} << 32;

/// Largest sum of blob contents the reader accepts unless told otherwise
/// (64 GiB): a bound on the memory a whole package's blobs may claim.
inline constexpr std::uint64_t DEFAULT_MAX_TOTAL_BLOB_SIZE = std::uint64_t{1} << 36;

/// How `Application::write` encodes a package.
struct WriteOptions {
  /// Store a blob as a zstd frame when that saves at least an eighth of its
  /// size; false stores every blob raw.
  bool compress = true;
  /// zstd level, from zstd's fastest negative level to its maximum (22).
  int zstd_level = DEFAULT_ZSTD_LEVEL;
};

/// How `Application::read` decodes a package.
struct ReadOptions {
  /// A blob whose declared content size is larger is refused before anything
  /// is allocated for it.
  std::uint64_t max_blob_size = DEFAULT_MAX_BLOB_SIZE;
  /// A package whose blobs declare more content in total is refused before
  /// any blob is decoded.
  std::uint64_t max_total_blob_size = DEFAULT_MAX_TOTAL_BLOB_SIZE;
  /// Run `Application::validate` on the records before returning them; tools
  /// that inspect broken packages turn it off. Blob digests and the package
  /// digest are checked either way.
  bool validate = true;
  /// Accept a package without the package digest, such as a message encoded
  /// by hand from text; off by default, since every package this library
  /// writes carries one. Writing what was read fills the digest in.
  bool allow_missing_digest = false;
};

}  // namespace qel_package
