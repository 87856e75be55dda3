/*
 * Creates the client's lanes and lends each to one caller at a time for a single request and its
 * reply. The pool's mutex guards the list of free lane indexes and is not held during socket
 * traffic, so calls on different lanes run in parallel. A call takes an index, stages its packets,
 * sends the request, waits for the matching reply and puts the index back. Sequence numbers kept
 * per lane let it be reused after a timeout, because a late reply can be told from the current
 * one.
 */
#include "lanes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "link.hpp"

namespace qel_remote {

using qel_driver::DriverError;

namespace {

std::unexpected<DriverError> io_error(std::string_view operation, int error) {
  return std::unexpected(DriverError::io(operation, qel_package::IoError::from_errno(error)));
}

DriverError too_late(const char* what) {
  return DriverError::timeout(std::string(what) + ": the device server did not answer in time");
}

/// Waits until `fd` is readable or `deadline` passes; false at the deadline.
bool wait_readable(int fd, qel_driver::Deadline deadline) {
  // The time left is computed anew on each pass, so an interrupted or early wakeup cannot stretch
  // the deadline.
  for (;;) {
    const std::uint64_t ns = qel_devwire::remaining_ns(deadline);
    if (ns == 0) return false;
    // Splits the nanoseconds for ppoll: 2,500,000,000 becomes 2 s and 500,000,000 ns.
    const timespec wait{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                        .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int got = ::ppoll(&ready, 1, &wait, nullptr);
    if (got > 0) return true;                    // a reply, or the end of the connection
    if (got < 0 && errno != EINTR) return true;  // the read says what went wrong
  }
}

}  // namespace

// On failure everything opened so far is closed again; on success the caller owns both descriptors
// and the client's end. A size of 0 fails, since mmap refuses an empty mapping.
std::expected<NewLane, DriverError> make_lane(std::size_t size) {
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv returns one whole reply and no framing is
  // needed.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return io_error("opening a lane to the device server", errno);
  }
  // Takes the error as an argument because the closes may overwrite errno.
  const auto fail = [&](int error) {
    ::close(pair[0]);
    ::close(pair[1]);
    return io_error("opening a lane to the device server", error);
  };
  const int fd = ::memfd_create("qel-lane-staging", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(errno);
  // The size is set before the seals, which then forbid changing it. With a fixed size, neither
  // process can shrink the memory under the other's mapping, which would make an access there
  // raise SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(saved);
  }
  // MAP_SHARED makes the bytes written here visible through the server's mapping; MAP_POPULATE
  // faults the pages in now rather than during the first load.
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) {
    const int saved = errno;
    ::close(fd);
    return fail(saved);
  }
  return NewLane{.server_socket = pair[1],
                 .staging_fd = fd,
                 .end = LaneEnd{.socket = pair[0],
                                .staging = static_cast<std::uint8_t*>(mapped),
                                .staging_size = size,
                                .sequence = 0}};
}

// Resetting the end makes a second close of it do nothing.
void LanePool::close(LaneEnd& end) noexcept {
  if (end.socket >= 0) ::close(end.socket);
  if (end.staging != nullptr) ::munmap(end.staging, end.staging_size);
  end = LaneEnd{};
}

LanePool::~LanePool() {
  for (auto& lane : lanes_) close(lane);
}

// The new lane's index is the size before the push: 0 for the first, 1 for the second. Growing the
// vector can move its elements, which would break the reference a running call holds, so lanes are
// added before calls start.
void LanePool::add(LaneEnd end) {
  const std::lock_guard lock(mutex_);
  free_.push_back(lanes_.size());
  lanes_.push_back(end);
}

std::expected<std::uint32_t, DriverError> LanePool::call(const char* what,
                                                         qel_devwire::LaneRequest request,
                                                         std::span<const std::uint8_t> packets,
                                                         qel_driver::Deadline deadline) {
  std::size_t index = 0;
  {
    std::unique_lock lock(mutex_);
    // With no lanes none could ever become free, so this fails at once instead of waiting out the
    // deadline.
    if (lanes_.empty()) return std::unexpected(connection_lost());
    if (!freed_.wait_until(lock, deadline, [&] { return !free_.empty(); })) {
      return std::unexpected(too_late(what));
    }
    index = free_.back();
    free_.pop_back();
  }
  // Used without the mutex: while its index is off the free list, no other call touches this lane.
  LaneEnd& lane = lanes_[index];
  // Wrapped in a lambda so that every return inside, failures included, still reaches the code
  // below that gives the lane back.
  const auto result = [&]() -> std::expected<std::uint32_t, DriverError> {
    if (packets.size() > lane.staging_size) {
      return std::unexpected(DriverError::invalid("load packets larger than a lane's staging"));
    }
    if (!packets.empty()) std::memcpy(lane.staging, packets.data(), packets.size());
    // Counts on across calls and timeouts. If request 5 times out and its reply arrives during
    // request 6, the numbers differ and the loop keeps waiting for 6.
    request.sequence = ++lane.sequence;
    request.length = packets.size();
    ssize_t sent = 0;
    do {
      // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
      // the process.
      sent = ::send(lane.socket, &request, sizeof request, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return std::unexpected(connection_lost());
    std::array<std::uint8_t, qel_devwire::MAX_LANE_REPLY> reply{};
    for (;;) {
      if (!wait_readable(lane.socket, deadline)) return std::unexpected(too_late(what));
      // MSG_DONTWAIT keeps recv from blocking past the deadline; if nothing is there after all,
      // the loop waits again.
      const ssize_t got = ::recv(lane.socket, reply.data(), reply.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return std::unexpected(connection_lost());
      auto decoded = qel_devwire::decode_lane_reply({reply.data(), static_cast<std::size_t>(got)});
      // A reply to a request that timed out before is dropped.
      if (decoded.sequence == request.sequence) return std::move(decoded.result);
    }
  }();
  {
    const std::lock_guard lock(mutex_);
    free_.push_back(index);
  }
  // One lane was freed, so waking one waiter is enough.
  freed_.notify_one();
  return result;
}

}  // namespace qel_remote
