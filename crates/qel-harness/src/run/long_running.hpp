// Which running checks are due the long-running warning.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace qel_harness::detail {

/// A check still running this long after it started gets one long-running warning.
inline constexpr std::chrono::seconds LONG_RUNNING_INTERVAL{60};

/// The start times of the running checks that have not been warned about yet.
class LongRunningWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  /// The check of `slot` started at `at`.
  void started(std::size_t slot, TimePoint at) { running_.push_back({slot, at}); }

  /// The check of `slot` has completed; it is due no warning any more.
  void finished(std::size_t slot) {
    std::erase_if(running_, [&](const Entry& e) { return e.slot == slot; });
  }

  /// When the next warning falls due; empty when none will.
  [[nodiscard]] std::optional<TimePoint> next_deadline() const {
    if (running_.empty()) return std::nullopt;
    const auto oldest =
        std::min_element(running_.begin(), running_.end(),
                         [](const Entry& a, const Entry& b) { return a.at < b.at; });
    return oldest->at + LONG_RUNNING_INTERVAL;
  }

  /// The slots due a warning at `now`, in start order; each is returned once only.
  [[nodiscard]] std::vector<std::size_t> take_due(TimePoint now) {
    std::vector<std::size_t> due;
    for (const Entry& e : running_) {
      if (now - e.at >= LONG_RUNNING_INTERVAL) due.push_back(e.slot);
    }
    std::erase_if(running_, [&](const Entry& e) { return now - e.at >= LONG_RUNNING_INTERVAL; });
    return due;
  }

 private:
  struct Entry {
    std::size_t slot;
    TimePoint at;
  };
  std::vector<Entry> running_;  // in start order
};

}  // namespace qel_harness::detail
