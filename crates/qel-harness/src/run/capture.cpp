#include "run/capture.hpp"

#include <iostream>

#include <qel_harness/print.hpp>
#include <qel_harness/spawn.hpp>

#include "report/output.hpp"

namespace qel_harness::detail {

namespace {
// See the top of capture.hpp: the harness's one deliberate piece of per-thread state.
thread_local ThreadContext* current = nullptr;
}  // namespace

void CaptureBuffer::append(std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  bytes_ += bytes;
}

std::string CaptureBuffer::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(bytes_, {});
}

bool CaptureBuffer::try_copy(std::string& out) {
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  out = bytes_;
  return true;
}

ThreadContext* current_context() noexcept { return current; }

ContextScope::ContextScope(ThreadContext* context) noexcept : previous_(current) {
  current = context;
}

ContextScope::~ContextScope() { current = previous_; }

void write_console(int fd, std::string_view bytes) {
  if (current != nullptr && current->capture) {
    current->capture->append(bytes);
    return;
  }
  // Printing has nowhere to report a failed write, as with std::cout itself.
  (void)write_all(fd, bytes);
}

RoutingStreambuf::int_type RoutingStreambuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  write_console(fd_, std::string_view(&c, 1));
  return ch;
}

std::streamsize RoutingStreambuf::xsputn(const char* s, std::streamsize n) {
  if (n > 0) write_console(fd_, std::string_view(s, static_cast<std::size_t>(n)));
  return n;
}

StreamRedirect::StreamRedirect()
    : saved_out_(std::cout.rdbuf()), saved_err_(std::cerr.rdbuf()), saved_log_(std::clog.rdbuf()) {
  // What the program printed before the run must come out before the report.
  std::cout.flush();
  std::cout.rdbuf(&out_);
  std::cerr.rdbuf(&err_);
  std::clog.rdbuf(&err_);
}

StreamRedirect::~StreamRedirect() {
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
  std::clog.rdbuf(saved_log_);
}

}  // namespace qel_harness::detail

namespace qel_harness {

void print_text(std::string_view text) { detail::write_console(1, text); }

void eprint_text(std::string_view text) { detail::write_console(2, text); }

JoinHandle spawn(std::function<void()> body) {
  // The new thread gets its own copy of the context: same capture and report settings,
  // but a thread of its own, with no name.
  auto context = std::make_shared<detail::ThreadContext>();
  if (const auto* parent = detail::current_context()) {
    context->capture = parent->capture;
    context->panics = parent->panics;
  }
  context->name = "<unnamed>";
  auto failure = std::make_shared<std::exception_ptr>();
  std::thread thread([context, failure, body = std::move(body)] {
    const detail::ContextScope scope(context.get());
    try {
      body();
    } catch (...) {
      *failure = std::current_exception();
    }
  });
  return JoinHandle(std::move(thread), std::move(failure));
}

void JoinHandle::join() {
  if (!thread_.joinable()) return;
  thread_.join();
  if (failure_ && *failure_) std::rethrow_exception(std::exchange(*failure_, nullptr));
}

JoinHandle::~JoinHandle() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace qel_harness
