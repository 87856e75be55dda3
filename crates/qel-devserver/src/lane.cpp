#include "lane.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qel_devserver {

Lane::Lane(int socket, qel_driver::HostPageView staging, LaneServe serve)
    : socket_(socket),
      staging_(std::move(staging)),
      serve_(std::move(serve)),
      thread_([this] { run(); }) {}

Lane::~Lane() {
  hang_up();
  thread_.join();
  ::close(socket_);
}

void Lane::hang_up() noexcept { ::shutdown(socket_, SHUT_RDWR); }

void Lane::run() {
  serve();
  // Whatever ended the lane, the client's next wait on it ends at once.
  hang_up();
}

void Lane::serve() {
  // One byte more than a request: a longer message arrives cut, and is refused.
  std::array<std::uint8_t, sizeof(qel_devwire::LaneRequest) + 1> buffer{};
  for (;;) {
    const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(qel_devwire::LaneRequest))) return;
    qel_devwire::LaneRequest request;
    std::memcpy(&request, buffer.data(), sizeof request);
    const std::string reply = serve_(request, staging_.bytes);
    ssize_t sent = 0;
    do {
      sent = ::send(socket_, reply.data(), reply.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(reply.size())) return;
  }
}

}  // namespace qel_devserver
