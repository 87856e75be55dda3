// The stored form of a blob: its content as is, or one zstd frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <qel_package/schema/application.capnp.h>
#include <qel_package/error.hpp>
#include <qel_package/package_file.hpp>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace qel_package::detail {

/// A blob is stored compressed only when that saves at least this fraction
/// (one part in eight) of its size: a smaller gain is not worth the time
/// that every reader then spends decompressing it.
inline constexpr std::size_t ZSTD_MIN_SAVING_DIVISOR = 8;

/// The densest zstd block (an RLE block) turns 4 bytes into at most 128 KiB,
/// so no frame expands by more than 2^15; twice that bounds what a frame may
/// claim, so a small hostile frame cannot make the reader allocate gigabytes.
inline constexpr std::uint64_t ZSTD_MAX_EXPANSION = std::uint64_t{1} << 16;

/// The largest window the decoder accepts (128 MiB): every level the writer
/// uses stays within it, and a hostile frame cannot make the decoder reserve more.
inline constexpr int ZSTD_MAX_WINDOW_LOG = 27;

/// Bytes the decoder adds to a blob's content buffer at a time: the memory
/// a frame costs grows with what it yields, not with what it claims.
inline constexpr std::uint64_t ZSTD_DECODE_STEP_BYTES = std::uint64_t{1} << 20;

/// Bytes of a blob's start that the encoder compresses first (one zstd
/// block): a blob whose sample does not shrink by the required part is
/// stored raw, so incompressible content costs one block of zstd's time.
inline constexpr std::size_t ZSTD_SAMPLE_BYTES = std::size_t{128} << 10;

/// A blob's stored form; `stored` views either the content or `frame`.
struct EncodedBlob {
  schema::BlobCodec codec = schema::BlobCodec::RAW;
  std::span<const std::uint8_t> stored;
  std::unique_ptr<std::uint8_t[]> frame;
};

/// Chooses and produces the stored form of blobs; owns one zstd context and
/// one scratch buffer for frames, both reused for every blob it encodes.
class BlobEncoder {
 public:
  /// An encoder for `options`; fails with `Invalid` for a zstd level outside zstd's range.
  [[nodiscard]] static std::expected<BlobEncoder, PackageError> create(const WriteOptions& options);

  /// The stored form of `content`: one zstd frame that declares its content
  /// size when that saves an eighth (and its first `ZSTD_SAMPLE_BYTES` do),
  /// else the content itself (viewed, not copied).
  [[nodiscard]] std::expected<EncodedBlob, PackageError> encode(
      std::span<const std::uint8_t> content);

 private:
  struct ContextDeleter {
    void operator()(ZSTD_CCtx_s* context) const noexcept;
  };
  explicit BlobEncoder(bool compress) : compress_(compress) {}
  // The scratch buffer, grown to at least `size` bytes.
  std::uint8_t* scratch(std::size_t size);
  // Compresses `content` into the scratch buffer; the frame's size, or 0
  // when it does not fit in `capacity` bytes.
  std::expected<std::size_t, PackageError> compress_within(std::span<const std::uint8_t> content,
                                                           std::size_t capacity);

  bool compress_;
  std::unique_ptr<ZSTD_CCtx_s, ContextDeleter> context_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratch_size_ = 0;
};

/// Decodes zstd frames of hostile packages; owns one zstd context.
class BlobDecoder {
 public:
  /// Decompresses `frame` into exactly `size` bytes. The frame must declare
  /// `size` as its content size or declare none, yield exactly `size` bytes
  /// and end the input; the failure is a sentence for the caller to wrap.
  /// Reserves address space for `size` bytes only when the frame could hold
  /// them, and touches memory only as the frame yields its bytes, in steps
  /// of `ZSTD_DECODE_STEP_BYTES`; zstd's own window adds at most
  /// 2^`ZSTD_MAX_WINDOW_LOG` bytes, also touched only as it fills.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decompress(
      std::span<const std::uint8_t> frame, std::uint64_t size);
  /// The same into `content`, whose memory is reused when it holds `size`
  /// bytes already; on failure `content` holds what the frame yielded.
  [[nodiscard]] std::expected<void, std::string> decompress_into(
      std::span<const std::uint8_t> frame, std::uint64_t size, std::vector<std::uint8_t>& content);

 private:
  struct ContextDeleter {
    void operator()(ZSTD_DCtx_s* context) const noexcept;
  };
  std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
};

}  // namespace qel_package::detail
