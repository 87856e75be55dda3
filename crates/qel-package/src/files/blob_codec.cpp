#include "files/detail/blob_codec.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>
// For the frame header: its layout is the frame format's, stable in every
// release that has it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <qel_internal/huge_pages.hpp>

#include <qel_internal/try.hpp>

#include "detail/invalid.hpp"

namespace qel_package::detail {

void BlobEncoder::ContextDeleter::operator()(ZSTD_CCtx_s* context) const noexcept {
  ZSTD_freeCCtx(context);
}

void BlobDecoder::ContextDeleter::operator()(ZSTD_DCtx_s* context) const noexcept {
  ZSTD_freeDCtx(context);
}

std::expected<BlobEncoder, PackageError> BlobEncoder::create(const WriteOptions& options) {
  BlobEncoder encoder(options.compress);
  if (!options.compress) return encoder;
  if (options.zstd_level < ZSTD_minCLevel() || options.zstd_level > ZSTD_maxCLevel()) {
    return invalid("zstd level {} is outside {}..{}", options.zstd_level, ZSTD_minCLevel(),
                   ZSTD_maxCLevel());
  }
  encoder.context_.reset(ZSTD_createCCtx());
  if (!encoder.context_) throw std::bad_alloc();
  ZSTD_CCtx* context = encoder.context_.get();
  // The frame declares its content size so that the reader can check it
  // before decoding; the SHA-256 digest makes zstd's own checksum redundant.
  // One thread: the output must not depend on scheduling.
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_compressionLevel, options.zstd_level},
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_checksumFlag, 0},
      {ZSTD_c_nbWorkers, 0},
  };
  for (const auto& [parameter, value] : parameters) {
    const std::size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
    if (ZSTD_isError(result)) {
      return invalid("zstd refuses parameter {} = {}: {}", static_cast<int>(parameter), value,
                     ZSTD_getErrorName(result));
    }
  }
  return encoder;
}

std::uint8_t* BlobEncoder::scratch(std::size_t size) {
  if (scratch_size_ < size) {
    scratch_.reset();
    scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    scratch_size_ = size;
    qel_internal::advise_huge_pages(scratch_.get(), size);
  }
  return scratch_.get();
}

std::expected<std::size_t, PackageError> BlobEncoder::compress_within(
    std::span<const std::uint8_t> content, std::size_t capacity) {
  std::uint8_t* frame = scratch(capacity);
  ZSTD_CCtx_reset(context_.get(), ZSTD_reset_session_only);
  const std::size_t size =
      ZSTD_compress2(context_.get(), frame, capacity, content.data(), content.size());
  if (ZSTD_isError(size)) {
    if (ZSTD_getErrorCode(size) == ZSTD_error_dstSize_tooSmall) return 0;
    return invalid("zstd cannot compress a blob of {} bytes: {}", content.size(),
                   ZSTD_getErrorName(size));
  }
  return size;
}

std::expected<EncodedBlob, PackageError> BlobEncoder::encode(
    std::span<const std::uint8_t> content) {
  EncodedBlob blob;
  blob.stored = content;
  const std::size_t saving = content.size() / ZSTD_MIN_SAVING_DIVISOR;
  if (!compress_ || saving == 0) return blob;

  // A blob whose first block does not shrink by the required part is
  // stored raw without compressing the rest.
  if (content.size() > ZSTD_SAMPLE_BYTES) {
    const auto sample = content.first(ZSTD_SAMPLE_BYTES);
    QEL_ASSIGN_OR_RETURN(
        const std::size_t sample_size,
        compress_within(sample, sample.size() - sample.size() / ZSTD_MIN_SAVING_DIVISOR));
    if (sample_size == 0) return blob;
  }
  // The frame must fit in what is left after the required saving; zstd stops
  // with "destination too small" as soon as it cannot, so a blob that does
  // not compress costs no more than one pass.
  QEL_ASSIGN_OR_RETURN(const std::size_t size, compress_within(content, content.size() - saving));
  if (size == 0) return blob;
  blob.codec = schema::BlobCodec::ZSTD;
  blob.frame = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::memcpy(blob.frame.get(), scratch_.get(), size);
  blob.stored = std::span<const std::uint8_t>(blob.frame.get(), size);
  return blob;
}

std::expected<std::vector<std::uint8_t>, std::string> BlobDecoder::decompress(
    std::span<const std::uint8_t> frame, std::uint64_t size) {
  std::vector<std::uint8_t> content;
  QEL_TRY(decompress_into(frame, size, content));
  return content;
}

std::expected<void, std::string> BlobDecoder::decompress_into(std::span<const std::uint8_t> frame,
                                                              std::uint64_t size,
                                                              std::vector<std::uint8_t>& content) {
  content.clear();
  // The header is checked before anything is allocated.
  ZSTD_frameHeader header{};
  const std::size_t header_status = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
  if (ZSTD_isError(header_status) || header_status != 0) {
    return std::unexpected("its data is not a zstd frame");
  }
  // A skippable frame holds bytes that no content, and so no digest, covers.
  if (header.frameType == ZSTD_skippableFrame) {
    return std::unexpected("its data is a skippable zstd frame, which holds no content");
  }
  // A frame from a streaming writer need not declare its size; the blob's
  // size bounds it all the same.
  const unsigned long long declared = header.frameContentSize;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != size) {
    return std::unexpected(
        fmt::format("its zstd frame declares {} bytes, but the blob {}", declared, size));
  }
  if (size / ZSTD_MAX_EXPANSION > frame.size()) {
    return std::unexpected(
        fmt::format("a zstd frame of {} bytes cannot hold {} bytes", frame.size(), size));
  }
  constexpr unsigned long long MAX_WINDOW = 1ull << ZSTD_MAX_WINDOW_LOG;
  if (header.windowSize > MAX_WINDOW) {
    return std::unexpected(
        fmt::format("its zstd frame asks for a window of {} bytes, more than the {} allowed",
                    header.windowSize, MAX_WINDOW));
  }

  if (!context_) {
    context_.reset(ZSTD_createDCtx());
    if (!context_) throw std::bad_alloc();
  }
  ZSTD_DCtx* context = context_.get();
  ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
  const std::size_t set = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, ZSTD_MAX_WINDOW_LOG);
  if (ZSTD_isError(set)) return std::unexpected(std::string(ZSTD_getErrorName(set)));

  // Address space for `size` bytes up front, so that the content never
  // moves; its pages are touched only as the frame yields bytes, one step
  // at a time, so a frame that claims more than it holds costs no more
  // memory than what it yielded before it failed.
  if (content.capacity() < size) {
    std::vector<std::uint8_t>().swap(content);
    qel_internal::reserve_huge(content, static_cast<std::size_t>(size));
  }
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == content.size() && produced < size) {
      content.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(size, produced + ZSTD_DECODE_STEP_BYTES)));
    }
    ZSTD_outBuffer output{content.data(), content.size(), produced};
    const std::size_t read_before = input.pos;
    const std::size_t result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) {
      return std::unexpected(
          fmt::format("its zstd frame is corrupt: {}", ZSTD_getErrorName(result)));
    }
    const bool progress = input.pos != read_before || output.pos != produced;
    produced = output.pos;
    if (result == 0) break;  // the frame is complete
    if (!progress) {
      if (produced == size) {
        return std::unexpected(fmt::format("its zstd frame yields more than {} bytes", size));
      }
      return std::unexpected(
          fmt::format("its zstd frame ends after {} of {} bytes", produced, size));
    }
  }
  if (produced != size) {
    return std::unexpected(fmt::format("its zstd frame yields {} of {} bytes", produced, size));
  }
  if (input.pos != input.size) {
    return std::unexpected(fmt::format("{} bytes follow its zstd frame", input.size - input.pos));
  }
  return {};
}

}  // namespace qel_package::detail
