#include <qel_devserver/inbox.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace qel_devwire {
namespace {

int make_eventfd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without it no work can reach the loop: the process has run out of descriptors.
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

Inbox::Fd::~Fd() { ::close(fd); }

Inbox::Inbox(kj::UnixEventPort& port)
    : fd_{make_eventfd()}, observer_(port, fd_.fd, kj::UnixEventPort::FdObserver::OBSERVE_READ) {}

Inbox::~Inbox() = default;

void Inbox::post(std::move_only_function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  const std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the loop woken.
  (void)::write(fd_.fd, &one, sizeof one);
}

kj::Promise<void> Inbox::run() {
  std::uint64_t count = 0;
  (void)::read(fd_.fd, &count, sizeof count);  // drains the wake-ups; the queue says what is there
  std::deque<std::move_only_function<void()>> ready;
  {
    const std::lock_guard lock(mutex_);
    ready.swap(queue_);
  }
  for (auto& work : ready) work();
  return observer_.whenBecomesReadable().then([this] { return run(); });
}

}  // namespace qel_devwire
