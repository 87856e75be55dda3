// The thread a check runs on: a pthread with a chosen stack size and the check's name.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace qel_harness::detail {

/// The stack a check thread gets unless the minimum-stack setting asks for another size.
inline constexpr std::size_t DEFAULT_MIN_STACK = 2097152;

/// Linux keeps 15 bytes of a thread name (plus the NUL); longer names are cut.
inline constexpr std::size_t OS_THREAD_NAME_MAX = 15;

/// A started check thread; joined by `join` or by the destructor.
class CheckThread {
 public:
  CheckThread(CheckThread&& other) noexcept;
  CheckThread& operator=(CheckThread&&) = delete;
  CheckThread(const CheckThread&) = delete;
  CheckThread& operator=(const CheckThread&) = delete;
  ~CheckThread();

  /// Waits for the thread to end; true when it ended by an exception or was torn down.
  bool join();

  struct Start;  // what the thread runs, owned here (check_thread.cpp)

  /// Starts `body` on a new thread named `name` with a stack of `stack_size` bytes (at least
  /// the system minimum). On refusal, the pthread_create error number.
  [[nodiscard]] static std::expected<CheckThread, int> start(std::string_view name,
                                                             std::size_t stack_size,
                                                             std::function<void()> body);

 private:
  CheckThread(pthread_t thread, std::unique_ptr<Start> start);

  pthread_t thread_{};
  std::unique_ptr<Start> start_;  // read by the thread until it ends
  bool joinable_ = true;
};

}  // namespace qel_harness::detail
