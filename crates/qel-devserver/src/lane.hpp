// One lane of a device (see qel_devserver/wire.hpp): a thread that reads the
// lane's requests from its socket, one at a time, and writes each reply.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include <qel_devserver/wire.hpp>
#include <qel_driver/host_session.hpp>

namespace qel_devserver {

/// Answers one request whose packets (SendPackets) lie in `staging`: the encoded reply.
using LaneServe =
    std::function<std::string(const qel_devwire::LaneRequest&, std::span<const std::uint8_t>)>;

class Lane {
 public:
  /// Serves the requests on `socket` (owned from here) with `serve`, the
  /// packets read from `staging`, until the client closes its end or sends
  /// what is no request.
  Lane(int socket, qel_driver::HostPageView staging, LaneServe serve);
  /// Hangs up and joins; a request being served is finished first.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  /// Ends the lane's wait for the next request; callable from any thread.
  void hang_up() noexcept;

 private:
  void run();
  void serve();

  int socket_;
  qel_driver::HostPageView staging_;
  LaneServe serve_;
  std::thread thread_;  // last: starts once the rest is there
};

}  // namespace qel_devserver
