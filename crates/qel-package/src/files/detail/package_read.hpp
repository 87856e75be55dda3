// Reading a package message: the checks that `Application::read` and
// `PackageView` share, so that both refuse the same bytes with the same
// error, and the blob work both do on their threads.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <kj/exception.h>

#include <qel_package/schema/application.capnp.h>
#include <qel_package/error.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>

#include "files/detail/blob_codec.hpp"
#include "files/detail/capnp_fetch.hpp"

namespace qel_package::detail {

/// Where a message's bytes are, and how its blobs' bytes are read.
struct MessageSource {
  /// The whole message, 8-byte aligned.
  std::span<const std::uint8_t> bytes;
  /// When not negative, `bytes` maps this file from its start, and stored blob
  /// bytes are read from the file with `pread`, never through the mapping: a
  /// file truncated meanwhile is then a short read, not a fault.
  int fd = -1;
  /// The file's path, for the error of a file cut short while it is read.
  std::string_view path;
};

/// What the message says of one blob.
struct StoredBlob {
  schema::BlobCodec codec = schema::BlobCodec::RAW;
  /// Content bytes.
  std::uint64_t size = 0;
  Digest digest{};
  /// The stored form within `MessageSource::bytes`.
  std::span<const std::uint8_t> stored;
};

/// What reading does with each blob's content.
enum class BlobPass : std::uint8_t {
  Keep,    // decoded, verified and kept in `Application::blobs`
  Verify,  // decoded and verified on the read's threads, then dropped
  Skip,    // neither: the digest is taken as stored, to be verified later
};

/// A message read: the records (blob contents only for `BlobPass::Keep`,
/// otherwise empty beside their digests) and what the message says of each
/// blob, viewing `MessageSource::bytes`.
struct ReadMessage {
  Application app;
  std::vector<StoredBlob> blobs;
};

/// Refuses a message size that no package has: empty, not whole words, or
/// above `MAX_PACKAGE_BYTES`.
[[nodiscard]] std::expected<void, PackageError> check_message_size(std::size_t size);

/// Reads and checks the message of `source` (of a size `check_message_size`
/// passed) as `Application::read` does: the same limits, refusals and
/// errors, in the same order, whatever `pass` is, except that `Skip` finds
/// no fault of a blob's content. May throw `std::bad_alloc` or `kj::Exception`.
[[nodiscard]] std::expected<ReadMessage, PackageError> read_message(const MessageSource& source,
                                                                    const ReadOptions& options,
                                                                    BlobPass pass);

/// One thread's reusable memory for blob work.
struct BlobScratch {
  BlobDecoder decoder;
  std::vector<std::uint8_t> frame;    // a zstd frame read from a file
  std::vector<std::uint8_t> content;  // a content verified and dropped
  std::vector<std::uint8_t> chunk;    // a piece of a raw blob read from a file
};

/// The content of blob `index` in `content` (its memory reused), decoded
/// within the blob's size and checked against its digest.
[[nodiscard]] std::expected<void, PackageError> load_blob(const MessageSource& source,
                                                          std::size_t index, const StoredBlob& blob,
                                                          BlobScratch& scratch,
                                                          std::vector<std::uint8_t>& content);

/// Checks blob `index`'s content against its digest without keeping it; a
/// raw blob of a file is read in pieces of `scratch.chunk`.
[[nodiscard]] std::expected<void, PackageError> verify_blob(const MessageSource& source,
                                                            std::size_t index,
                                                            const StoredBlob& blob,
                                                            BlobScratch& scratch);

/// Tells a `BlobProgress` of each finished blob, one call at a time.
class ProgressCounter {
 public:
  ProgressCounter(const BlobProgress& report, std::uint64_t total)
      : report_(report), total_(total) {}
  void finished(std::uint64_t bytes) {
    if (report_.report == nullptr) return;
    const std::lock_guard lock(mutex_);
    done_ += bytes;
    report_.report(report_.context, done_, total_);
  }

 private:
  const BlobProgress& report_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::mutex mutex_;
};

/// The library's boundary: an allocation that fails on a hostile or huge
/// size, or a Cap'n Proto failure that no getter caught, becomes an error value.
template <typename Operation>
auto guarded(Operation&& operation) -> std::invoke_result_t<Operation&> {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::io_errno(ENOMEM));
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError(capnp_error(exception)));
  }
}

}  // namespace qel_package::detail
