// Package files: one application as one Cap'n Proto message.
//
// Layout (schema/application.capnp, root `Application`): the standard stream
// framing (segment table, then segments), unpacked, with format version
// `PACKAGE_FORMAT_VERSION`. A blob is stored raw or as one zstd frame (the
// writer's frames declare their content size; the reader also takes frames
// of streaming writers, which do not); its key and stored digest are the SHA-256 of
// the content, never of the stored form, so a change of zstd level or
// library version keeps every key. The same application always gives the
// same bytes: one segment of exactly the message's size (further segments of
// fixed sizes only for a message beyond the 4 GiB one segment holds), no
// timestamps, lists in record order. Every package carries the application
// digest and a root struct with every field of its format version: the
// reader refuses a shorter root, whose missing fields would read as absent.
//
// `Application::write` and `Application::read` (records.hpp) take the
// options below; reading never trusts the bytes it reads. Writing trusts no
// `Blob::digest` either: a blob whose content hashes to another digest is
// refused (`Invalid`, naming the blob and both digests) before anything is
// written, since every reader would refuse the package.
#pragma once

#include <cstdint>

#include <qel_package/records.hpp>

namespace qel_package {

/// The format version the writer writes; the reader refuses every other.
inline constexpr std::uint32_t PACKAGE_FORMAT_VERSION = 1;

/// The zstd level of the writer unless told otherwise: fast, and within a
/// few percent of the higher levels on tile program images.
inline constexpr int DEFAULT_ZSTD_LEVEL = 3;

/// Most bytes one blob stores (2^29 - 1, just under 512 MiB): its stored form
/// is one Data field, whose length the encoding counts in 29 bits. A raw
/// blob's content is its stored form, so `Application::write` without
/// compression refuses a larger blob before it hashes anything (`Invalid`,
/// naming the blob, its size and this limit); with compression a larger blob
/// is written when its zstd frame fits, and refused after compressing when it
/// does not. Split larger contents over several blobs and segments.
inline constexpr std::uint64_t MAX_BLOB_SIZE = (std::uint64_t{1} << 29) - 1;

/// Largest blob content the reader accepts unless told otherwise (4 GiB): a
/// bound on the one buffer that a blob's declared size asks for. It is above
/// `MAX_BLOB_SIZE` because a zstd blob's content may be, and packages with
/// such blobs stay readable.
inline constexpr std::uint64_t DEFAULT_MAX_BLOB_SIZE = std::uint64_t{1} << 32;

/// Largest sum of blob contents the reader accepts unless told otherwise
/// (8 GiB, what a workstation holds beside its other work): a bound on the
/// memory a whole package's blobs may take.
inline constexpr std::uint64_t DEFAULT_MAX_TOTAL_BLOB_SIZE = std::uint64_t{1} << 33;

// The memory `Application::read` may take, for a package of F bytes:
//   - the message: F (read from a file, or copied once from an unaligned span);
//   - the records decoded from it: each word of the message is traversed at
//     most twice (plus 1024 words of slack), and each record costs at least
//     one traversed word, so at most (F / 4 + 1024) records of at most 144
//     bytes (a host call), about 36 x F;
//   - the blob contents: at most `max_total_blob_size`, and never more than
//     2^16 x F (no zstd frame expands further); a zstd blob's buffer grows
//     with the bytes its frame yields, 1 MiB at a time, so a frame that
//     claims more than it holds costs what it yielded before it failed;
//   - per reading thread (`ReadOptions::threads`), zstd's window: at most
//     128 MiB, filled as the frame is decoded.
// The declared totals are checked against both limits before any blob is
// decoded, so a package over a limit is refused before its blobs cost anything.
//
// `Application::read(path)` of a file of `DEFAULT_VIEW_COPY_BYTES` or more
// maps it instead of reading it into a buffer of its own (the message above
// is then the mapping) and reads each blob from the file straight into the
// blob; a file cut short meanwhile is `Invalid`, as it is for a `PackageView`
// (package_view.hpp says what it can and cannot see of a file changed under it).

/// Where a read or write reports progress: `report(context, done, total)`
/// when `done` of `total` blob content bytes are finished, from the
/// operation's threads, one call at a time, with `done` growing to `total`.
/// It must not throw. A null `report` is never called.
struct BlobProgress {
  void (*report)(void* context, std::uint64_t done, std::uint64_t total) = nullptr;
  void* context = nullptr;
};

/// How `Application::write` encodes a package.
struct WriteOptions {
  /// Store a blob as a zstd frame when that saves at least an eighth of its
  /// size; false stores every blob raw.
  bool compress = true;
  /// zstd level, from zstd's fastest negative level to its maximum (22).
  int zstd_level = DEFAULT_ZSTD_LEVEL;
  /// Threads that verify blob digests and compress blobs: 0 is the
  /// processors the process may run on, at most `MAX_DEFAULT_THREADS`; 1
  /// works on the calling thread alone. The bytes written, and the error of
  /// a refused write (that of the first failing blob), do not depend on it.
  /// Each thread holds a zstd context and a scratch buffer of at most 7/8 of
  /// the largest blob it compressed.
  unsigned threads = 0;
  /// Told the blob content bytes encoded so far and their total as blobs
  /// finish (`BlobProgress`); empty: not told.
  BlobProgress progress = {};
};

/// How `Application::read` decodes a package.
struct ReadOptions {
  /// A package that declares a blob of more content is refused before any
  /// blob is decoded (`Invalid`).
  std::uint64_t max_blob_size = DEFAULT_MAX_BLOB_SIZE;
  /// A package whose blobs declare more content in total is refused before
  /// any blob is decoded (`Invalid`): the budget of a reader of untrusted files.
  std::uint64_t max_total_blob_size = DEFAULT_MAX_TOTAL_BLOB_SIZE;
  /// Run `Application::validate` on the records before returning them; tools
  /// that inspect broken packages turn it off. Blob digests and the package
  /// digest are checked either way.
  bool validate = true;
  /// Accept a package without the package digest, such as a message encoded
  /// by hand from text; off by default, since every package this library
  /// writes carries one. Writing what was read fills the digest in.
  bool allow_missing_digest = false;
  /// Threads that decode and verify blobs: 0 is the processors the process
  /// may run on, at most `MAX_DEFAULT_THREADS`; 1 works on the calling
  /// thread alone. The records read, and the error of a refused package,
  /// do not depend on it.
  unsigned threads = 0;
  /// Told the blob content bytes decoded so far and their total as blobs
  /// finish (`BlobProgress`); empty: not told.
  BlobProgress progress = {};
};

}  // namespace qel_package
