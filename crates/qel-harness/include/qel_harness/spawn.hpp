// Threads started by a check that print into the check's captured output.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace qel_harness {

/// A thread started by `spawn`; joined by `join` or, at the latest, by the destructor.
class JoinHandle {
 public:
  /// Made by `spawn`: the started thread and where it leaves the exception it ended with.
  JoinHandle(std::thread thread, std::shared_ptr<std::exception_ptr> failure)
      : thread_(std::move(thread)), failure_(std::move(failure)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) = delete;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  /// Joins without looking at how the thread ended.
  ~JoinHandle();

  /// Waits for the thread; rethrows what it ended with (a failed assertion stops the
  /// joining check in turn).
  void join();

 private:
  std::thread thread_;
  std::shared_ptr<std::exception_ptr> failure_;
};

/// Starts `body` on a new thread that inherits the current check's output capture.
[[nodiscard]] JoinHandle spawn(std::function<void()> body);

}  // namespace qel_harness
