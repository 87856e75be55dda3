// The client's ends of a device's lanes (see qel_devserver/wire.hpp): each a
// socket and a staging memfd shared with the server, taken by one caller at
// a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <vector>

#include <qel_devserver/wire.hpp>
#include <qel_driver/error.hpp>
#include <qel_driver/transport.hpp>

namespace qel_remote {

/// One lane: the client's socket end and its view of the staging memory.
struct LaneEnd {
  int socket = -1;
  std::uint8_t* staging = nullptr;
  std::size_t staging_size = 0;
  std::uint32_t sequence = 0;
};

/// The two descriptors of a lane to hand to the server, and the client's end.
struct NewLane {
  int server_socket = -1;  // owned by the caller, who passes it on
  int staging_fd = -1;     // owned by the caller, who passes it on
  LaneEnd end;             // owned by the pool once added
};

/// Makes a socket pair and a sealed staging memfd of `size` bytes, mapped.
[[nodiscard]] std::expected<NewLane, qel_driver::DriverError> make_lane(std::size_t size);

class LanePool {
 public:
  LanePool() = default;
  /// Closes every lane; the server's threads see them end.
  ~LanePool();
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  /// Takes `end` into the pool (before the pool is shared between threads).
  void add(LaneEnd end);
  /// Closes an end that never joined a pool.
  static void close(LaneEnd& end) noexcept;
  /// How many lanes the pool has.
  [[nodiscard]] std::size_t size() const noexcept { return lanes_.size(); }

  /// Sends one request on a free lane, `packets` (at most a lane's staging)
  /// copied into its staging memory first, and waits for its reply until
  /// `deadline` (then `Timeout` naming `what`). Its value on success.
  [[nodiscard]] std::expected<std::uint32_t, qel_driver::DriverError> call(
      const char* what, qel_devwire::LaneRequest request, std::span<const std::uint8_t> packets,
      qel_driver::Deadline deadline);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<LaneEnd> lanes_;
  std::vector<std::size_t> free_;  // guarded by mutex_
};

}  // namespace qel_remote
