// The listening socket of the server and the accepting of its clients.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <kj/async-unix.h>
#include <cerrno>
#include <cstring>
#include <qel_devserver/server.hpp>

namespace qel_devserver {
namespace {

using qel_driver::DriverError;

// Reads errno when called, so no call that can change errno may come between the failing call and
// this one.
std::unexpected<DriverError> io_error(std::string_view operation) {
  return std::unexpected(DriverError::io(operation, qel_package::IoError::from_errno(errno)));
}

/// Whether a server answers on the socket at `address`.
bool someone_listens(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // A stream connect succeeds once the listener's queue takes it, so a server that is busy and has
  // not accepted yet still counts as answering.
  const bool answered =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return answered;
}

class Acceptor final : public kj::TaskSet::ErrorHandler {
 public:
  // The descriptor is borrowed: it must stay open while the acceptor lives, and the acceptor does
  // not close it.
  Acceptor(kj::AsyncIoContext& io, int fd, DeviceServer& server, LogSink log)
      : io_(&io),
        fd_(fd),
        observer_(io.unixEventPort, fd, kj::UnixEventPort::FdObserver::OBSERVE_READ),
        server_(&server),
        log_(std::move(log)),
        tasks_(*this) {}

  kj::Promise<void> loop() {
    // Takes every client already queued before waiting, because the observer reports a change to
    // readable, not a queue that was left partly full.
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // Out of descriptors or the like: try again when the socket next wakes.
        log_(fmt::format("accepting a client failed: {}", std::strerror(errno)));
        break;
      }
      Peer peer;
      ucred credentials{};
      socklen_t length = sizeof credentials;
      // When the lookup fails, the client is still served, with the values a fresh Peer starts
      // with.
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        peer = Peer{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid};
      }
      const std::string who =
          fmt::format("client pid {} uid {} gid {}", peer.pid, peer.uid, peer.gid);
      log_(who + " connected");
      // From here the stream owns the descriptor and closes it. The two ALREADY flags match those
      // given to accept4.
      auto stream = io_->lowLevelProvider->wrapUnixSocketFd(
          client, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                      kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK |
                      kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC);
      // Each connection runs as its own task, so a long-lived client does not hold up the next
      // accept. A connection that fails skips the "left" line and ends in taskFailed.
      tasks_.add(
          server_->serve(kj::mv(stream), peer).then([log = log_, who] { log(who + " left"); }));
    }
    return observer_.whenBecomesReadable().then([this] { return loop(); });
  }

  void taskFailed(kj::Exception&& exception) override {
    log_(fmt::format("a client's connection failed: {}", exception.getDescription().cStr()));
  }

 private:
  kj::AsyncIoContext* io_;
  int fd_;
  kj::UnixEventPort::FdObserver observer_;
  DeviceServer* server_;
  LogSink log_;
  kj::TaskSet tasks_;  // last: the connections go before the rest
};

}  // namespace

// The caller owns the returned descriptor, which is non-blocking as the accept loop needs. The
// path is checked and cleared first; the socket is then bound, given its group and mode, and only
// at the end made to listen.
std::expected<int, DriverError> listen_unix(const ListenOptions& options) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero that the zeroed address supplies: with a 108-byte
  // sun_path, 107 bytes pass and 108 are refused.
  if (options.path.empty() || options.path.size() >= sizeof address.sun_path) {
    return std::unexpected(
        DriverError::invalid(fmt::format("socket path \"{}\": a Unix socket path has 1 to {} bytes",
                                         options.path, sizeof address.sun_path - 1)));
  }
  std::memcpy(address.sun_path, options.path.data(), options.path.size());

  struct stat existing {};
  // lstat does not follow links, so a symbolic link at the path is refused as not a socket, even
  // if it points to one.
  if (::lstat(options.path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return std::unexpected(DriverError::invalid(
          fmt::format("{} exists and is not a socket; not replacing it", options.path)));
    }
    if (someone_listens(address)) {
      return std::unexpected(
          DriverError::invalid(fmt::format("a device server listens on {} already", options.path)));
    }
    // The socket of a server that died: nobody answers on it.
    if (::unlink(options.path.c_str()) != 0) return io_error("removing a stale socket");
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_error("creating the server socket");
  // Bound under a umask that lets nobody else in, then widened to the mode
  // asked for: no moment when the socket is more open than it should be.
  const mode_t old_mask = ::umask(0177);
  // The mask 0177 takes 0777 down to 0600, leaving access to the owner alone.
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved at once, since the calls that follow may overwrite errno.
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    errno = bind_errno;
    return io_error("binding the server socket");
  }
  // For failures after the bind, when the path exists and has to be removed along with the
  // descriptor.
  const auto fail = [&](std::string_view what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(options.path.c_str());
    errno = saved;
    return io_error(what);
  };
  // A group of -1 means leave it alone, and the uid of -1 keeps the owner. The group is set before
  // the mode, so that group access never opens to the previous group.
  if (options.group != static_cast<gid_t>(-1) &&
      ::chown(options.path.c_str(), static_cast<uid_t>(-1), options.group) != 0) {
    return fail("giving the server socket its group");
  }
  if (::chmod(options.path.c_str(), options.mode) != 0) return fail("setting the socket's mode");
  // Connects are refused until this call, so no client gets in before group and mode are in place.
  if (::listen(fd, 64) != 0) return fail("listening on the server socket");
  return fd;
}

kj::Promise<void> accept_clients(kj::AsyncIoContext& io, int listen_fd, DeviceServer& server,
                                 LogSink log) {
  auto acceptor = kj::heap<Acceptor>(io, listen_fd, server, std::move(log));
  auto running = acceptor->loop();
  // The loop and its callbacks hold a pointer to the acceptor, so it sits on the heap and lives as
  // long as the promise. Dropping the promise stops accepting and cancels the connections still
  // running.
  return running.attach(kj::mv(acceptor));
}

}  // namespace qel_devserver
