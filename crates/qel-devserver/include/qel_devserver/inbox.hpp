// Work handed to the thread of a kj event loop from any other thread.
//
// The hand-off is a std::mutex-guarded queue and an eventfd that wakes the
// loop, rather than kj's own cross-thread machinery, so that
// ThreadSanitizer sees every hand-off as the synchronisation it is.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include <kj/async-unix.h>

namespace qel_devwire {

class Inbox {
 public:
  /// Made on the loop's thread, which `run` must then serve.
  explicit Inbox(kj::UnixEventPort& port);
  /// Drops the work not yet run, on the loop's thread.
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  /// Queues `work` to run on the loop's thread; callable from any thread.
  void post(std::move_only_function<void()> work);
  /// Runs the posted work, in order, as it arrives; never resolves.
  [[nodiscard]] kj::Promise<void> run();

 private:
  struct Fd {
    int fd;
    ~Fd();
  };
  Fd fd_;  // before the observer, which must go first
  kj::UnixEventPort::FdObserver observer_;
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
};

}  // namespace qel_devwire
