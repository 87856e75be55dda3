#include "detail/load_stream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <qel_driver/framing.hpp>

#include "detail/le32.hpp"

namespace qel_simdevice::detail {

using qel_driver::DriverError;
using qel_driver::FRAME_PAYLOAD_SIZE;
using qel_driver::FRAME_SIZE;
using qel_driver::FRAME_TRAILER_SIZE;

namespace {

/// The text of a packet refused by the decoder.
std::string reason(const DriverError& error) {
  if (const auto* invalid = std::get_if<DriverError::Invalid>(&error.kind())) return invalid->text;
  return error.message();
}

/// `packet` as the fault leaves it, in `scratch`; the caller drops a packet
/// whose fault is Drop before it gets here.
std::span<const std::uint8_t, FRAME_SIZE> corrupt(std::span<const std::uint8_t, FRAME_SIZE> packet,
                                                  PacketFault::Kind kind,
                                                  std::array<std::uint8_t, FRAME_SIZE>& scratch) {
  std::memcpy(scratch.data(), packet.data(), FRAME_SIZE);
  switch (kind) {
    case PacketFault::Kind::WrongIndex: put_le32(scratch.data(), le32(packet.data()) + 1); break;
    case PacketFault::Kind::WrongTile:
      put_le32(scratch.data() + 4, le32(packet.data() + 4) + 1);
      break;
    case PacketFault::Kind::BadTrailer:
    default: scratch[FRAME_SIZE - FRAME_TRAILER_SIZE + 5] = 0; break;
  }
  return scratch;
}

}  // namespace

std::expected<void, DriverError> LoadStream::receive(std::span<const std::uint8_t> packets) {
  if (packets.size() % FRAME_SIZE != 0) {
    return std::unexpected(DriverError::invalid(
        fmt::format("tile {}: {} bytes of load packets are not whole {}-byte packets", tile_,
                    packets.size(), FRAME_SIZE)));
  }
  const std::lock_guard lock(mutex_);
  // Every packet is checked before any payload lands, so a refused call
  // leaves the tile's memory as it was; its stream starts over.
  struct Write {
    const std::uint8_t* payload;
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Write> writes;
  writes.reserve(packets.size() / FRAME_SIZE);
  std::uint64_t arrived = arrived_;
  std::uint64_t accepted = accepted_;
  bool loaded = loaded_;
  for (std::size_t at = 0; at < packets.size(); at += FRAME_SIZE) {
    const std::uint64_t position = arrived++;
    std::span<const std::uint8_t, FRAME_SIZE> packet = packets.subspan(at).first<FRAME_SIZE>();
    std::array<std::uint8_t, FRAME_SIZE> corrupted;
    if (fault_ && fault_->packet == position) {
      if (fault_->kind == PacketFault::Kind::Drop) continue;
      packet = corrupt(packet, fault_->kind, corrupted);
    }
    auto refuse = [&](std::string why) -> std::expected<void, DriverError> {
      arrived_ = accepted_ = 0;
      return std::unexpected(
          DriverError::invalid(fmt::format("tile {} packet {}: {}", tile_, position, why)));
    };

    // What the stream expects comes first, then what the layout fixes.
    const qel_driver::PacketHeader header = qel_driver::read_packet_header(packet);
    if (header.tile != tile_) return refuse(fmt::format("addressed to tile {}", header.tile));
    if (header.index != static_cast<std::uint32_t>(accepted)) {
      return refuse(fmt::format("index {} out of order, expected {}", header.index,
                                static_cast<std::uint32_t>(accepted)));
    }
    const auto decoded = qel_driver::decode_packet(packet);
    if (!decoded) return refuse(reason(decoded.error()));
    const std::uint64_t offset = accepted * FRAME_PAYLOAD_SIZE;
    if (offset >= size_) {
      return refuse(
          fmt::format("payload at byte {} lies past the tile's {} bytes of memory", offset, size_));
    }
    // The last packet of an image is padded with zeros; padding may fall
    // past the end of memory, image bytes may not.
    const auto payload = decoded->payload;
    const std::size_t size =
        std::min<std::size_t>(FRAME_PAYLOAD_SIZE, size_ - static_cast<std::size_t>(offset));
    if (std::any_of(payload.begin() + static_cast<std::ptrdiff_t>(size), payload.end(),
                    [](std::uint8_t b) { return b != 0; })) {
      return refuse(
          fmt::format("payload at byte {} runs past the tile's {} bytes of memory", offset, size_));
    }
    // Only unchanged packets get here: every corruption above is refused.
    writes.push_back(Write{payload.data(), static_cast<std::size_t>(offset), size});
    ++accepted;
    if (header.final()) {
      loaded = true;
      arrived = accepted = 0;
    }
  }

  if (!writes.empty() && !memory_) {
    memory_.reset(static_cast<std::uint8_t*>(std::calloc(size_, 1)));
    if (!memory_) {
      return std::unexpected(
          DriverError::io("allocate tile memory", qel_package::IoError::from_errno(ENOMEM)));
    }
  }
  for (const auto& write : writes) {
    std::memcpy(memory_.get() + write.offset, write.payload, write.size);
  }
  arrived_ = arrived;
  accepted_ = accepted;
  loaded_ = loaded;
  total_ += writes.size();
  return {};
}

void LoadStream::inject(std::optional<PacketFault> fault) {
  const std::lock_guard lock(mutex_);
  fault_ = fault;
}

void LoadStream::reset() {
  const std::lock_guard lock(mutex_);
  memory_.reset();
  arrived_ = accepted_ = total_ = 0;
  loaded_ = false;
}

bool LoadStream::complete() const {
  const std::lock_guard lock(mutex_);
  // A stream that ended with its final packet leaves no packet of a new one.
  return loaded_ && arrived_ == 0;
}

LoadStream::State LoadStream::state() const {
  const std::lock_guard lock(mutex_);
  return State{.unfinished = arrived_, .loaded = loaded_};
}

std::span<const std::uint8_t> LoadStream::memory() const {
  const std::lock_guard lock(mutex_);
  return memory_ ? std::span<const std::uint8_t>(memory_.get(), size_)
                 : std::span<const std::uint8_t>();
}

std::uint64_t LoadStream::accepted_total() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace qel_simdevice::detail
