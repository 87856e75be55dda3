// Running one task per blob on several threads, with results that do not
// depend on how many: each index runs once, its result goes to its own slot,
// and the caller reads the slots in index order.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <qel_package/records.hpp>

namespace qel_package::detail {

/// The thread count of a `threads` setting: 0 is the processors this
/// process may run on, at most `MAX_DEFAULT_THREADS`.
[[nodiscard]] inline unsigned resolve_threads(unsigned requested) noexcept {
  if (requested != 0) return requested;
  cpu_set_t set;
  CPU_ZERO(&set);
  int available = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) available = CPU_COUNT(&set);
  if (available <= 0) available = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(available), 1u, MAX_DEFAULT_THREADS);
}

/// Blob bytes that make another thread worth starting: below it, starting
/// the thread costs more than the work it takes over.
inline constexpr std::uint64_t BYTES_PER_EXTRA_THREAD = std::uint64_t{1} << 20;

/// Threads for `count` tasks over `bytes` bytes under a `threads` setting:
/// at least one, at most one per task and one more per
/// `BYTES_PER_EXTRA_THREAD` bytes.
[[nodiscard]] inline unsigned worker_count(unsigned requested, std::size_t count,
                                           std::uint64_t bytes) noexcept {
  const std::uint64_t useful = std::min<std::uint64_t>(count, 1 + bytes / BYTES_PER_EXTRA_THREAD);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(useful, 1, resolve_threads(requested)));
}

/// Runs `task(worker, index)` for every index below `count` on at most
/// `threads` threads, the caller's among them; `worker` (below the returned
/// count of workers) lets a task use state of its own thread. Indices are
/// taken in ascending order. A task returns false when its index failed:
/// indices above the lowest failed one are skipped then, since the caller
/// reports the first failure in index order. An exception from a task fails
/// its index too, and is rethrown here after every thread has ended when its
/// index is the lowest that failed.
/// A thread that cannot be started leaves its share to the others.
template <typename Task>
void parallel_for(std::size_t count, unsigned workers, Task&& task) {
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{NONE};
  std::vector<std::exception_ptr> exceptions(workers);
  std::vector<std::size_t> exception_index(workers, NONE);
  const auto run = [&](unsigned worker) {
    for (;;) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count || index > first_failed.load(std::memory_order_relaxed)) return;
      bool ok = false;
      try {
        ok = task(worker, index);
      } catch (...) {
        exceptions[worker] = std::current_exception();
        exception_index[worker] = index;
      }
      if (!ok) {
        std::size_t seen = first_failed.load(std::memory_order_relaxed);
        while (index < seen && !first_failed.compare_exchange_weak(seen, index)) {
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (unsigned worker = 1; worker < workers && worker < count; ++worker) {
      try {
        threads.emplace_back(run, worker);
      } catch (const std::system_error&) {
        break;
      }
    }
    run(0);
  }  // joins every thread
  std::size_t lowest = NONE;
  std::exception_ptr exception;
  for (unsigned worker = 0; worker < workers; ++worker) {
    if (exceptions[worker] && exception_index[worker] < lowest) {
      lowest = exception_index[worker];
      exception = exceptions[worker];
    }
  }
  // A lower index that failed with a value is the first failure: the
  // exception would not have been reached one index at a time.
  if (exception && lowest == first_failed.load()) std::rethrow_exception(exception);
}

}  // namespace qel_package::detail
