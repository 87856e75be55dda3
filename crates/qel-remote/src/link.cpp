/*
 * Connects to the device server and runs the Cap'n Proto RPC client on a thread of its own. The
 * opener makes the blocking connect, starts the thread and waits until it has published pointers
 * to its inbox, stop fulfiller and state. Those objects live on the thread's stack, so the
 * pointers hold only while its loop runs. The destructor posts the stop through the inbox and then
 * joins.
 */
#include "link.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <qel_devserver/wire.hpp>

namespace qel_remote {

using qel_driver::DriverError;

// Also used by LanePool::call, so a lost server reads the same whether a lane or an RPC call
// notices it.
DriverError connection_lost() {
  return DriverError::io("device server call (connection lost)",
                         qel_package::IoError::from_errno(ECONNRESET));
}

DriverError from_exception(const kj::Exception& exception) {
  if (exception.getType() == kj::Exception::Type::DISCONNECTED) return connection_lost();
  // The server failed the request or broke the protocol.
  return DriverError::io("device server call (the server failed the request)",
                         qel_package::IoError::from_errno(EPROTO));
}

std::uint64_t Link::remaining(qel_driver::Deadline deadline) noexcept {
  return qel_devwire::remaining_ns(deadline);
}

std::expected<std::unique_ptr<Link>, DriverError> Link::open(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The limit leaves room for the terminating zero, which the zeroed address already supplies;
  // with Linux's 108-byte sun_path, 107 bytes pass and 108 do not.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return std::unexpected(
        DriverError::invalid(fmt::format("socket path \"{}\": a Unix socket path has 1 to {} bytes",
                                         path, sizeof address.sun_path - 1)));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(
        DriverError::io("creating a socket", qel_package::IoError::from_errno(errno)));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(DriverError::io("connecting to the device server socket",
                                           qel_package::IoError::from_errno(saved)));
  }

  std::unique_ptr<Link> link(new Link());
  std::promise<void> ready;
  auto started = ready.get_future();
  Link* self = link.get();
  // KJ's event loop and promises belong to the thread that creates them, so all of them are built
  // in here and only the connected descriptor is handed in.
  link->thread_ = std::thread([self, fd, &ready] {
    auto io = kj::setupAsyncIo();
    auto stream =
        io.lowLevelProvider->wrapUnixSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
    capnp::TwoPartyVatNetwork network(*stream, qel_devwire::MAX_FDS_PER_MESSAGE,
                                      capnp::rpc::twoparty::Side::CLIENT,
                                      qel_devwire::reader_options());
    auto rpc = capnp::makeRpcClient(network);
    capnp::word scratch[4]{};
    capnp::MallocMessageBuilder message(scratch);
    auto vat = message.getRoot<capnp::rpc::twoparty::VatId>();
    vat.setSide(capnp::rpc::twoparty::Side::SERVER);
    // Every call's promise ends in a value (its errors are caught), so a
    // failed task is not expected; it is dropped.
    struct Ignore final : kj::TaskSet::ErrorHandler {
      void taskFailed(kj::Exception&&) override {}
    } ignore;
    kj::TaskSet calls(ignore);
    LoopState state;
    state.io = &io;
    state.calls = &calls;
    // Does not wait for the server's answer: bootstrap returns a capability that can be called at
    // once, so open can succeed before the server has replied.
    state.server = rpc.bootstrap(vat).castAs<qel_devwire::schema::Devices>();
    qel_devwire::Inbox inbox(io.unixEventPort);
    auto stop = kj::newPromiseAndFulfiller<void>();
    // Set before ready is fulfilled, so the opener sees all three once its wait returns.
    self->inbox_ = &inbox;
    self->stop_ = stop.fulfiller.get();
    self->state_ = &state;
    ready.set_value();
    // Runs the loop until the stop is fulfilled or the inbox ends, whichever comes first; the
    // other is cancelled.
    stop.promise.exclusiveJoin(inbox.run()).wait(io.waitScope);
    // Lets the capabilities go, device first, while the RPC system and its stream still exist.
    state.device = nullptr;
    state.server = nullptr;
  });
  started.wait();
  return link;
}

Link::~Link() {
  // Posted rather than called directly, because a KJ fulfiller may only be used on its loop's
  // thread.
  inbox_->post([this] { stop_->fulfill(); });
  thread_.join();
}

}  // namespace qel_remote
