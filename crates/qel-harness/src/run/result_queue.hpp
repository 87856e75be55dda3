// The multi-producer queue that carries finished checks to the reporting thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "report/formatter.hpp"

namespace qel_harness::detail {

/// A finished check and the run slot it ran in.
struct CheckMessage {
  std::size_t slot = 0;
  CompletedCheck check;
};

/// Unbounded: a producer never waits, so a check thread always gets to end.
class ResultQueue {
 public:
  /// Adds `message` and wakes the reporting thread; never blocks for long.
  void push(CheckMessage message) {
    {
      const std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    ready_.notify_one();
  }

  /// The oldest message, waiting at most `timeout` (forever when empty); empty on timeout.
  std::optional<CheckMessage> pop(std::optional<std::chrono::nanoseconds> timeout) {
    std::unique_lock lock(mutex_);
    const auto has_message = [&] { return !messages_.empty(); };
    if (timeout) {
      if (!ready_.wait_for(lock, *timeout, has_message)) return std::nullopt;
    } else {
      ready_.wait(lock, has_message);
    }
    CheckMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CheckMessage> messages_;
};

}  // namespace qel_harness::detail
