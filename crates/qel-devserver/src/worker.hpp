// A thread that runs jobs one at a time in the order they were posted, and a
// way for the event loop's thread to await a job's result.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <kj/async.h>
#include <qel_devserver/inbox.hpp>

namespace qel_devserver {

class Worker {
 public:
  Worker() : thread_([this](std::stop_token stop) { run(stop); }) {}
  /// Runs the jobs still queued, then joins.
  ~Worker() {
    thread_.request_stop();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  /// Queues `job` behind every job posted before it.
  void post(std::move_only_function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  /// Runs `job` on the worker; the promise, of the event loop that `inbox`
  /// serves (the calling thread's), resolves with its result there. Dropping
  /// the promise leaves the job to run.
  template <typename T, typename Job>
  [[nodiscard]] kj::Promise<T> run(qel_devwire::Inbox& inbox, Job job) {
    auto paf = kj::newPromiseAndFulfiller<T>();
    post([&inbox, job = std::move(job), fulfiller = kj::mv(paf.fulfiller)]() mutable {
      inbox.post([fulfiller = kj::mv(fulfiller), value = job()]() mutable {
        fulfiller->fulfill(std::move(value));
      });
    });
    return kj::mv(paf.promise);
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::jthread thread_;  // last: joins before the queue goes
};

}  // namespace qel_devserver
