// The device server: simulated devices behind the wire protocol of
// schema/device.capnp, one client per device at a time.
//
// Every operation on a device runs on that device's own worker thread, one
// at a time in the order the requests arrived, so a request that waits on a
// device (a doorbell, a mark) never holds up the event loop, the other
// devices or the other clients. A device whose capability goes (its client
// dropped it, left or was killed) is replaced by a fresh one before another
// client may open it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <qel_driver/error.hpp>

namespace qel_devserver {

/// What the simulated tiles do when a doorbell names a call the client declared.
enum class HandlerKind { Echo, Checksum, None };

/// "echo", "checksum", "none".
[[nodiscard]] std::string_view handler_name(HandlerKind kind) noexcept;

/// The devices one server offers, all of one shape.
struct ServerConfig {
  std::uint32_t devices = 1;
  std::uint32_t tiles = 8;
  std::size_t memory = std::size_t{1} << 20;  // bytes per tile
  HandlerKind handler = HandlerKind::Echo;
};

/// The credentials of a connected client (SO_PEERCRED).
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

/// Receives one line of the server's log, without its newline.
using LogSink = std::function<void(std::string_view)>;

/// The devices and their clients. Lives on the thread of one kj event loop.
class DeviceServer {
 public:
  /// Builds the devices, served on the event loop of `io` (the calling
  /// thread's); a shape the simulated device refuses is `Invalid`.
  [[nodiscard]] static std::expected<std::unique_ptr<DeviceServer>, qel_driver::DriverError> create(
      kj::AsyncIoContext& io, const ServerConfig& config, LogSink log);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  /// Serves one client on `stream` until it leaves or breaks the protocol;
  /// never rejects. The devices it holds are freed when it ends.
  [[nodiscard]] kj::Promise<void> serve(kj::Own<kj::AsyncCapabilityStream> stream, Peer peer);

  /// The configuration the server was built with.
  [[nodiscard]] const ServerConfig& config() const noexcept;

  struct State;

 private:
  explicit DeviceServer(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

/// How the listening socket is made.
struct ListenOptions {
  std::string path;
  mode_t mode = 0600;
  gid_t group = static_cast<gid_t>(-1);  // -1: the server's own group
};

/// Binds and listens on `options.path`. A socket where no server answers
/// any more is replaced; one where a server listens, or a path that is not
/// a socket, is `Invalid`; a system call that fails is `Io`.
[[nodiscard]] std::expected<int, qel_driver::DriverError> listen_unix(const ListenOptions& options);

/// Accepts clients on `listen_fd` (non-blocking) and serves each with
/// `server` until the promise is dropped; logs each one's credentials.
[[nodiscard]] kj::Promise<void> accept_clients(kj::AsyncIoContext& io, int listen_fd,
                                               DeviceServer& server, LogSink log);

}  // namespace qel_devserver
