// The load side of one simulated tile: the packets it receives, checked one
// by one, the packet fault injected into its stream, and its memory.
//
// A stream is the packets of one image: it starts at packet index 0 and ends
// with the packet that carries the final flag; the next packet starts a new
// stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <qel_driver/error.hpp>
#include <qel_simdevice/simulated_device.hpp>

namespace qel_simdevice::detail {

/// One tile's load stream and memory. Every member takes the stream's own
/// lock, so streams of different tiles load in parallel.
class LoadStream {
 public:
  /// The stream of tile `tile`, whose memory is `memory` bytes (allocated
  /// when the first payload arrives).
  LoadStream(std::uint32_t tile, std::size_t memory) : tile_(tile), size_(memory) {}
  LoadStream(const LoadStream&) = delete;
  LoadStream& operator=(const LoadStream&) = delete;

  /// Checks every packet of `packets` (whole packets, in stream order), then
  /// lands their payloads; a refused call lands nothing and starts the
  /// stream over. The error is `Invalid("tile T packet P: …")`, or `Io` when
  /// the memory cannot be allocated.
  [[nodiscard]] std::expected<void, qel_driver::DriverError> receive(
      std::span<const std::uint8_t> packets);
  /// Replaces the fault of this tile's stream (none: nullopt).
  void inject(std::optional<PacketFault> fault);
  /// Back to power-on: no memory, no stream, nothing loaded.
  void reset();

  /// Whether the last stream ended with its final packet, with no packet of
  /// a new one after it.
  [[nodiscard]] bool complete() const;
  /// What `start` needs: packets of an unfinished stream, and whether a
  /// stream ended since the last reset.
  struct State {
    std::uint64_t unfinished;
    bool loaded;
  };
  [[nodiscard]] State state() const;
  /// The tile's memory, or empty before its first payload.
  [[nodiscard]] std::span<const std::uint8_t> memory() const;
  /// Packets accepted since the last reset.
  [[nodiscard]] std::uint64_t accepted_total() const;

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
  };

  const std::uint32_t tile_;
  const std::size_t size_;
  mutable std::mutex mutex_;  // guards everything below
  std::optional<PacketFault> fault_;
  std::unique_ptr<std::uint8_t, FreeDeleter> memory_;  // size_ bytes once a payload arrived
  std::uint64_t arrived_ = 0;   // packets of the current stream that arrived, dropped ones too
  std::uint64_t accepted_ = 0;  // packets of the current stream accepted: the next index
  std::uint64_t total_ = 0;     // packets accepted since the last reset
  bool loaded_ = false;         // a stream ended with its final packet since the last reset
};

}  // namespace qel_simdevice::detail
