#include <qel_driver/framing.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <qel_internal/huge_pages.hpp>

#include "detail/fatal.hpp"

namespace qel_driver {
namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "packet words are written for a little- or big-endian host only");

constexpr std::uint8_t TRAILER_BYTE = 0xff;

// Packet counts above this would make the buffer size leave a machine word.
constexpr std::size_t MAX_PACKETS = std::numeric_limits<std::size_t>::max() / FRAME_SIZE;

void store_le32(std::uint8_t* out, std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof value);
}

std::uint32_t load_le32(const std::uint8_t* in) {
  std::uint32_t value;
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

std::size_t packet_count(std::size_t image_size) {
  return image_size / FRAME_PAYLOAD_SIZE + (image_size % FRAME_PAYLOAD_SIZE != 0 ? 1 : 0);
}

DriverError empty_image() { return DriverError::invalid("cannot frame empty tile image"); }

// Where the packet bytes go, front to back; `flush` ends the packets.
// Appended to a vector with room for them all, which is never zero-filled
// first, piece by piece: for a buffer that may come back from the heap,
// already in the caches, where staging would copy every byte twice.
struct AppendSink {
  std::vector<std::uint8_t>& out;
  void put(const std::uint8_t* bytes, std::size_t n) { out.insert(out.end(), bytes, bytes + n); }
  void zeros(std::size_t n) { out.insert(out.end(), n, 0); }
  void flush() {}
};
// Appended as above, for a fresh buffer of huge pages, where writing is
// bound by memory and the page faults: the bytes gather in a staging area
// that stays in the first-level cache, so that the vector takes one append
// per STAGE_SIZE bytes instead of two per packet.
class StagedAppendSink {
 public:
  explicit StagedAppendSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(const std::uint8_t* bytes, std::size_t n) {
    if (n > STAGE_SIZE - used_) flush();
    if (n > STAGE_SIZE) {
      out_.insert(out_.end(), bytes, bytes + n);
      return;
    }
    std::memcpy(stage_ + used_, bytes, n);
    used_ += n;
  }
  void zeros(std::size_t n) {
    flush();
    out_.insert(out_.end(), n, 0);
  }
  void flush() {
    out_.insert(out_.end(), stage_, stage_ + used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t STAGE_SIZE = 16 * FRAME_SIZE;
  std::vector<std::uint8_t>& out_;
  std::size_t used_ = 0;
  std::uint8_t stage_[STAGE_SIZE];
};
// Written at a cursor into a buffer of the final size.
struct PointerSink {
  std::uint8_t* at;
  void put(const std::uint8_t* bytes, std::size_t n) {
    std::memcpy(at, bytes, n);
    at += n;
  }
  void zeros(std::size_t n) {
    std::memset(at, 0, n);
    at += n;
  }
  void flush() {}
};

// The image bytes front to back; `copy` writes the next `n` of them.
// An image held whole.
struct SpanReader {
  const std::uint8_t* next;
  template <class Sink>
  void copy(Sink& sink, std::size_t n) {
    sink.put(next, n);
    next += n;
  }
};
// An image of zeros only.
struct ZeroReader {
  template <class Sink>
  void copy(Sink& sink, std::size_t n) {
    sink.zeros(n);
  }
};
// An image made of segments in image order, none starting before the end of
// the one before: the gaps, file bytes and zero tails in turn.
class SegmentReader {
 public:
  explicit SegmentReader(std::span<const ImageSegment> segments) : segments_(segments) {}

  template <class Sink>
  void copy(Sink& sink, std::size_t n) {
    while (n > 0) {
      if (current_ == segments_.size()) {  // past the last segment: only zeros remain
        sink.zeros(n);
        position_ += n;
        return;
      }
      const ImageSegment& segment = segments_[current_];
      const std::size_t file_end = segment.offset + segment.file.size();
      const std::size_t end = segment.offset + segment.extent;
      std::size_t run = 0;
      if (position_ < segment.offset) {
        run = std::min(n, segment.offset - position_);
        sink.zeros(run);
      } else if (position_ < file_end) {
        run = std::min(n, file_end - position_);
        sink.put(segment.file.data() + (position_ - segment.offset), run);
      } else if (position_ < end) {
        run = std::min(n, end - position_);
        sink.zeros(run);
      } else {
        ++current_;
        continue;
      }
      position_ += run;
      n -= run;
    }
  }

 private:
  std::span<const ImageSegment> segments_;
  std::size_t current_ = 0;
  std::size_t position_ = 0;
};

// Writes the packets of an image of `image_size` bytes (not 0), read from
// `reader`, to `sink`. Between two packets the trailer of one and the header
// of the next are written together, so a full packet costs two writes.
template <class Sink, class Reader>
void write_packets(Sink& sink, std::uint32_t physical_tile, std::size_t image_size,
                   Reader& reader) {
  const std::size_t packets = packet_count(image_size);
  std::uint8_t seam[FRAME_TRAILER_SIZE + FRAME_HEADER_SIZE];
  std::memset(seam, TRAILER_BYTE, FRAME_TRAILER_SIZE);
  std::uint8_t* const header = seam + FRAME_TRAILER_SIZE;
  std::memset(header, 0, FRAME_HEADER_SIZE);  // bytes 12..15 stay zero: reserved
  store_le32(header + 4, physical_tile);

  std::size_t remaining = image_size;
  for (std::size_t k = 0; k < packets; ++k) {
    store_le32(header + 0, static_cast<std::uint32_t>(k));  // low 32 bits by definition
    store_le32(header + 8, k + 1 == packets ? FRAME_FINAL_FLAG : 0);
    if (k == 0) {
      sink.put(header, FRAME_HEADER_SIZE);
    } else {
      sink.put(seam, sizeof seam);
    }
    const std::size_t n = std::min(remaining, FRAME_PAYLOAD_SIZE);
    reader.copy(sink, n);
    remaining -= n;
  }
  sink.zeros(packets * FRAME_PAYLOAD_SIZE - image_size);  // padding of the last payload
  sink.put(seam, FRAME_TRAILER_SIZE);
  sink.flush();
}

// write_packets through a StagedAppendSink, out of line: its staging area stays
// off the stack of small frames.
[[gnu::noinline]] void append_packets(std::vector<std::uint8_t>& out, std::uint32_t physical_tile,
                                      std::size_t image_size, SpanReader& reader) {
  StagedAppendSink sink{out};
  write_packets(sink, physical_tile, image_size, reader);
}

// True when every segment starts at or after the end of the one before it.
bool in_image_order(std::span<const ImageSegment> segments) {
  std::size_t previous_end = 0;
  for (const ImageSegment& segment : segments) {
    if (segment.offset < previous_end) return false;
    previous_end = segment.offset + segment.extent;
  }
  return true;
}

// Writes the file bytes of `segment` into the payloads of the packets at
// `packets`, which hold its whole extent.
void scatter(std::uint8_t* packets, const ImageSegment& segment) {
  std::size_t position = segment.offset;
  std::span<const std::uint8_t> left = segment.file;
  while (!left.empty()) {
    const std::size_t within = position % FRAME_PAYLOAD_SIZE;
    const std::size_t n = std::min(left.size(), FRAME_PAYLOAD_SIZE - within);
    std::memcpy(packets + position / FRAME_PAYLOAD_SIZE * FRAME_SIZE + FRAME_HEADER_SIZE + within,
                left.data(), n);
    position += n;
    left = left.subspan(n);
  }
}

}  // namespace

PacketHeader read_packet_header(std::span<const std::uint8_t, FRAME_SIZE> packet) noexcept {
  return PacketHeader{.index = load_le32(packet.data() + 0),
                      .tile = load_le32(packet.data() + 4),
                      .flags = load_le32(packet.data() + 8),
                      .reserved = load_le32(packet.data() + 12)};
}

std::expected<DecodedPacket, DriverError> decode_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() != FRAME_SIZE) {
    return std::unexpected(
        DriverError::invalid(fmt::format("packet of {} bytes, not {}", packet.size(), FRAME_SIZE)));
  }
  const auto whole = packet.first<FRAME_SIZE>();
  const PacketHeader header = read_packet_header(whole);
  if (header.flags != 0 && header.flags != FRAME_FINAL_FLAG) {
    return std::unexpected(
        DriverError::invalid(fmt::format("unknown flags {:#010x}", header.flags)));
  }
  if (header.reserved != 0) {
    return std::unexpected(
        DriverError::invalid(fmt::format("reserved word {:#010x} is not 0", header.reserved)));
  }
  for (std::size_t i = FRAME_SIZE - FRAME_TRAILER_SIZE; i < FRAME_SIZE; ++i) {
    if (whole[i] != TRAILER_BYTE) {
      return std::unexpected(DriverError::invalid(
          fmt::format("trailer byte at {} is {:#04x}, not 0xff", i, whole[i])));
    }
  }
  return DecodedPacket{.header = header,
                       .payload = whole.subspan<FRAME_HEADER_SIZE, FRAME_PAYLOAD_SIZE>()};
}

std::size_t framed_size(std::size_t image_size) {
  const std::size_t packets = packet_count(image_size);
  if (packets > MAX_PACKETS) detail::stop_program("tile frame buffer size overflows");
  return packets * FRAME_SIZE;
}

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(empty_image());
  // One allocation of the final size; every byte is then written exactly
  // once by appending, so there is no separate zero-filling pass. A buffer
  // of several MiB is faulted in as huge pages.
  const std::size_t size = framed_size(image.size());
  std::vector<std::uint8_t> out;
  detail::reserve_or_stop(out, size, "out of memory for tile frames");
  SpanReader reader{image.data()};
  if (size < qel_internal::HUGE_PAGE_MIN_BYTES) {
    AppendSink sink{out};
    write_packets(sink, physical_tile, image.size(), reader);
  } else {
    qel_internal::advise_huge_pages(out.data(), out.capacity());
    append_packets(out, physical_tile, image.size(), reader);
  }
  return out;
}

std::expected<void, DriverError> frame_segments(std::uint32_t physical_tile,
                                                std::span<const ImageSegment> segments,
                                                std::vector<std::uint8_t>& packets) {
  packets.clear();
  std::size_t image_size = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ImageSegment& segment = segments[i];
    if (segment.file.size() > segment.extent) {
      return std::unexpected(DriverError::invalid(
          fmt::format("segment {} holds {} file bytes, more than its extent of {}", i,
                      segment.file.size(), segment.extent)));
    }
    if (segment.offset > std::numeric_limits<std::size_t>::max() - segment.extent) {
      return std::unexpected(DriverError::invalid(
          fmt::format("segment {} at image position {} with an extent of {} ends past {}", i,
                      segment.offset, segment.extent, std::numeric_limits<std::size_t>::max())));
    }
    image_size = std::max(image_size, segment.offset + segment.extent);
  }
  if (image_size == 0) return std::unexpected(empty_image());

  const std::size_t size = framed_size(image_size);
  if (packets.capacity() < size) {
    // A fresh buffer: advised before its first touch, as frame_tile's is.
    packets = {};
    detail::reserve_or_stop(packets, size, "out of memory for tile frames");
    qel_internal::advise_huge_pages(packets.data(), packets.capacity());
  }
  packets.resize(size);  // within the capacity: never allocates
  PointerSink sink{packets.data()};
  if (in_image_order(segments)) {
    // Each image byte is read once, from its segment or as a zero.
    SegmentReader reader{segments};
    write_packets(sink, physical_tile, image_size, reader);
  } else {
    // A later segment overwrites an earlier one where they meet: the
    // packets are laid out over zeros, then each segment's file bytes are
    // written into their payloads in turn.
    ZeroReader reader;
    write_packets(sink, physical_tile, image_size, reader);
    for (const ImageSegment& segment : segments) scatter(packets.data(), segment);
  }
  return {};
}

}  // namespace qel_driver
