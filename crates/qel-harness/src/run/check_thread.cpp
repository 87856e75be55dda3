#include "run/check_thread.hpp"

#include <cxxabi.h>
#include <limits.h>

#include <algorithm>
#include <cstring>

namespace qel_harness::detail {

// Made and freed on the starting thread, so that a check that allocates nothing leaves its
// own thread without a single allocation.
struct CheckThread::Start {
  char name[OS_THREAD_NAME_MAX + 1] = {};
  std::function<void()> body;
  bool failed = false;  // written by the thread, read once it has been joined
};

namespace {

void* thread_entry(void* arg) {
  auto* start = static_cast<CheckThread::Start*>(arg);
  // The C library has no thread attribute for a name, so the name costs one system call; set
  // by the thread itself it is a single prctl, where naming another thread opens and writes a
  // file under /proc.
  pthread_setname_np(pthread_self(), start->name);
  try {
    start->body();
  } catch (abi::__forced_unwind&) {
    // pthread_exit or cancellation unwinds through here and must go on.
    start->failed = true;
    throw;
  } catch (...) {
    start->failed = true;
  }
  return nullptr;
}

}  // namespace

CheckThread::CheckThread(pthread_t thread, std::unique_ptr<Start> start)
    : thread_(thread), start_(std::move(start)) {}

CheckThread::CheckThread(CheckThread&& other) noexcept
    : thread_(other.thread_), start_(std::move(other.start_)), joinable_(other.joinable_) {
  other.joinable_ = false;
}

CheckThread::~CheckThread() { (void)join(); }

bool CheckThread::join() {
  if (!joinable_) return false;
  joinable_ = false;
  pthread_join(thread_, nullptr);
  return start_->failed;
}

std::expected<CheckThread, int> CheckThread::start(std::string_view name, std::size_t stack_size,
                                                   std::function<void()> body) {
  pthread_attr_t attr;
  if (const int err = pthread_attr_init(&attr); err != 0) return std::unexpected(err);
  const std::size_t stack = std::max(stack_size, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  if (const int err = pthread_attr_setstacksize(&attr, stack); err != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(err);
  }
  auto start = std::make_unique<Start>();
  const std::string_view kept = name.substr(0, OS_THREAD_NAME_MAX);
  std::memcpy(start->name, kept.data(), kept.size());
  start->body = std::move(body);
  pthread_t thread{};
  const int err = pthread_create(&thread, &attr, &thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(err);
  return CheckThread(thread, std::move(start));
}

}  // namespace qel_harness::detail
