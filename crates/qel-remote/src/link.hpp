// The connection to a device server: a thread that runs the connection's
// event loop, and calls handed to it from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <qel_devserver/schema/device.capnp.h>
#include <qel_devserver/inbox.hpp>
#include <qel_driver/error.hpp>
#include <qel_driver/transport.hpp>

namespace qel_remote {

/// What lives on the loop thread; only work run by `Link::call` touches it.
struct LoopState {
  kj::AsyncIoContext* io = nullptr;
  kj::TaskSet* calls = nullptr;
  qel_devwire::schema::Devices::Client server{nullptr};
  qel_devwire::schema::Device::Client device{nullptr};
};

/// The error of a call whose connection went away.
[[nodiscard]] qel_driver::DriverError connection_lost();
/// The error a kj exception of the connection stands for.
[[nodiscard]] qel_driver::DriverError from_exception(const kj::Exception& exception);

class Link {
 public:
  /// Connects to the server socket at `path` and starts the loop thread.
  [[nodiscard]] static std::expected<std::unique_ptr<Link>, qel_driver::DriverError> open(
      const std::string& path);
  /// Ends the loop thread; the connection closes.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// Runs `make(state)` on the loop thread and waits for the promise it
  /// returns, at most until `deadline` (then `Timeout` naming `what`). An
  /// exception of the connection becomes its error value.
  template <typename T, typename Make>
  [[nodiscard]] std::expected<T, qel_driver::DriverError> call(const char* what,
                                                               qel_driver::Deadline deadline,
                                                               Make make) {
    using Out = std::expected<T, qel_driver::DriverError>;
    std::optional<Out> out;  // guarded by mutex_
    inbox_->post([&, this] {
      const auto ns = remaining(deadline);
      kj::Promise<Out> answer =
          kj::evalNow([&] { return make(*state_); }).catch_([](kj::Exception&& e) {
            return Out(std::unexpected(from_exception(e)));
          });
      auto timer = state_->io->provider->getTimer().afterDelay(ns * kj::NANOSECONDS).then([what] {
        return Out(std::unexpected(qel_driver::DriverError::timeout(
            std::string(what) + ": the device server did not answer in time")));
      });
      state_->calls->add(answer.exclusiveJoin(kj::mv(timer)).then([&, this](Out result) {
        const std::lock_guard lock(mutex_);
        out = std::move(result);
        answered_.notify_all();
      }));
    });
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return out.has_value(); });
    return std::move(*out);
  }

 private:
  Link() = default;
  static std::uint64_t remaining(qel_driver::Deadline deadline) noexcept;

  qel_devwire::Inbox* inbox_ = nullptr;  // the loop thread's
  kj::PromiseFulfiller<void>* stop_ = nullptr;
  LoopState* state_ = nullptr;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::thread thread_;
};

}  // namespace qel_remote
