#include "run/check_thread.hpp"

#include <cxxabi.h>
#include <limits.h>

#include <algorithm>
#include <string>

namespace qel_harness::detail {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
  std::shared_ptr<std::atomic<bool>> failed;
};

void* thread_entry(void* arg) {
  const std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The C library has no thread attribute for a name, so the name costs one system call; set
  // by the thread itself it is a single prctl, where naming another thread opens and writes a
  // file under /proc.
  pthread_setname_np(pthread_self(), start->name.c_str());
  try {
    start->body();
  } catch (abi::__forced_unwind&) {
    // pthread_exit or cancellation unwinds through here and must go on.
    start->failed->store(true);
    throw;
  } catch (...) {
    start->failed->store(true);
  }
  return nullptr;
}

}  // namespace

CheckThread::CheckThread(CheckThread&& other) noexcept
    : thread_(other.thread_), failed_(std::move(other.failed_)), joinable_(other.joinable_) {
  other.joinable_ = false;
}

CheckThread::~CheckThread() { (void)join(); }

bool CheckThread::join() {
  if (!joinable_) return false;
  joinable_ = false;
  pthread_join(thread_, nullptr);
  return failed_->load();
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
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto start = std::make_unique<Start>(
      Start{std::string(name.substr(0, OS_THREAD_NAME_MAX)), std::move(body), failed});
  pthread_t thread{};
  const int err = pthread_create(&thread, &attr, &thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(err);
  (void)start.release();  // the thread owns it now
  return CheckThread(thread, std::move(failed));
}

}  // namespace qel_harness::detail
