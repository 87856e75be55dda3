// The fixed layout of a package message in memory and in its stream framing.
//
// The writer computes the message's exact size in words before building it
// and builds it in one segment of that size, placed right behind an 8-byte
// segment table in the output buffer, so the framed bytes need no copy and
// depend on nothing but the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <capnp/message.h>

#include <qel_package/records.hpp>

namespace qel_package::detail {

/// Words of one segment: the encoding counts them in 29 bits.
inline constexpr std::uint64_t MAX_SEGMENT_WORDS = (std::uint64_t{1} << 29) - 1;

/// Size of each further segment of a message beyond `MAX_SEGMENT_WORDS`
/// (8 MiB): fixed, so the layout stays reproducible; objects larger than
/// this get a segment of their own size.
inline constexpr std::uint64_t EXTRA_SEGMENT_WORDS = std::uint64_t{1} << 20;

/// Bytes of the segment table of a one-segment message: the segment count
/// minus one and the segment's size in words, both 32-bit little-endian.
inline constexpr std::size_t SINGLE_SEGMENT_TABLE_BYTES = 8;

/// Words of a Text field holding `bytes` bytes (with its NUL terminator).
[[nodiscard]] constexpr std::uint64_t text_words(std::uint64_t bytes) { return bytes / 8 + 1; }
/// Words of a Data field holding `bytes` bytes.
[[nodiscard]] constexpr std::uint64_t data_words(std::uint64_t bytes) { return (bytes + 7) / 8; }

/// Exact size in words of the package message of `app`, written by
/// `producer`, whose blob `i` is stored in `stored_sizes[i]` bytes; the root
/// pointer included. Sums that leave 64 bits saturate (such a message is
/// refused anyway).
[[nodiscard]] std::uint64_t package_message_words(const Application& app, std::string_view producer,
                                                  std::span<const std::size_t> stored_sizes);

/// Words before the stored bytes of the first blob's digest in the one
/// segment of the package message of `app`, root pointer included: the
/// writer allocates each blob's digest and then its data right behind the
/// root, the two texts and the blob list, in blob order.
[[nodiscard]] std::uint64_t blob_region_start_words(const Application& app,
                                                    std::string_view producer);

/// A message builder whose first segment is memory the caller provides and
/// zeroes; further segments, which only messages beyond `MAX_SEGMENT_WORDS`
/// need, are `EXTRA_SEGMENT_WORDS` long or as long as the object they hold.
class PackageMessageBuilder final : public capnp::MessageBuilder {
 public:
  explicit PackageMessageBuilder(kj::ArrayPtr<capnp::word> first_segment)
      : first_segment_(first_segment) {}
  /// The caller's first segment when it is still free and large enough,
  /// else a fresh zeroed one of at least `minimum_size` words.
  kj::ArrayPtr<capnp::word> allocateSegment(capnp::uint minimum_size) override;

 private:
  kj::ArrayPtr<capnp::word> first_segment_;
  bool first_segment_taken_ = false;
  std::vector<std::unique_ptr<capnp::word[]>> extra_segments_;
};

/// Frames the segments of `builder` in the standard stream framing.
[[nodiscard]] std::vector<std::uint8_t> frame_segments(capnp::MessageBuilder& builder);

}  // namespace qel_package::detail
