// Output capture and the per-thread context of the running check.
//
// While a check runs, its thread (and every thread it starts through `spawn`) carries a
// context that names the thread for failure reports and points at the check's capture
// buffer. The context is reached through one thread-local pointer: the single piece of
// mutable state the harness keeps outside the objects handed down from the static entry.
// It is per thread by nature, since std::cout has no other way to learn which check is
// printing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

namespace qel_harness::detail {

/// The bytes a check printed; shared by the check's thread, the threads it starts and the
/// runner, which reads it only after the check has completed.
class CaptureBuffer {
 public:
  /// Adds `bytes` at the end.
  void append(std::string_view bytes);
  /// Moves the bytes out, leaving the buffer empty.
  [[nodiscard]] std::string take();
  /// A copy of the bytes unless another thread holds the lock (used while aborting).
  [[nodiscard]] bool try_copy(std::string& out);

 private:
  std::mutex mutex_;
  std::string bytes_;
};

/// How failure reports are written during one run, shared by every check thread.
struct PanicSettings {
  bool backtrace = false;                  // a backtrace instead of the one-line hint
  std::atomic<bool> hint_written = false;  // the hint goes with the first failure only
};

/// Who the current thread is, for printing and failure reports.
struct ThreadContext {
  std::string_view name;                   // thread name in failure reports; static text or a
                                           // check's name, which outlives its threads
  std::shared_ptr<CaptureBuffer> capture;  // null: print to the process's descriptors
  std::shared_ptr<PanicSettings> panics;   // null: outside a run, the hint is always written
  std::span<char* const> args;             // program arguments, set on the main thread only
};

/// The current thread's context; null on threads the harness did not start.
[[nodiscard]] ThreadContext* current_context() noexcept;

/// Makes `context` the current thread's context for the scope's lifetime.
class ContextScope {
 public:
  explicit ContextScope(ThreadContext* context) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ThreadContext* previous_;
};

/// Writes `bytes` to the current check's capture, or to file descriptor `fd` (1 or 2) when
/// the thread has no capture.
void write_console(int fd, std::string_view bytes);

/// A stream buffer without a buffer of its own that sends every write to `write_console`.
class RoutingStreambuf final : public std::streambuf {
 public:
  /// `fd` (1 or 2) is where writes go when the writing thread has no capture.
  explicit RoutingStreambuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int fd_;
};

/// Routes std::cout, std::cerr and std::clog through capture while alive, and puts their
/// own stream buffers back afterwards.
class StreamRedirect {
 public:
  StreamRedirect();
  ~StreamRedirect();
  StreamRedirect(const StreamRedirect&) = delete;
  StreamRedirect& operator=(const StreamRedirect&) = delete;

 private:
  RoutingStreambuf out_{1};
  RoutingStreambuf err_{2};
  std::streambuf* saved_out_;
  std::streambuf* saved_err_;
  std::streambuf* saved_log_;
};

}  // namespace qel_harness::detail
