/*
 * Runs a simulated device's commands on one background thread while host calls block until they
 * are served. `ring_doorbell` reads the command word from an exposed page, queues it with a rising
 * ticket and waits until `served_` reaches that ticket. `serve` takes the queue in order, runs the
 * matching handler with the mutex released, then books cycles and wakes the waiters. The waits
 * share one condition variable, so a wake-up reaches them all and each rechecks its own predicate.
 * Pages must be exposed before the command location is set, and both that location and a start
 * must precede a doorbell; a reset undoes the last two.
 */
#include "detail/command_server.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "detail/le32.hpp"

namespace qel_simdevice {

using qel_driver::Deadline;
using qel_driver::DriverError;

namespace {

/// Bytes of the command word at the command location.
constexpr std::size_t COMMAND_WORD_SIZE = 4;

// The first view with a matching index wins. An unknown index gives an empty span, which the
// callers' size checks then refuse like a range that is too short.
std::span<std::uint8_t> find_view(std::span<const qel_driver::HostPageView> pages,
                                  std::uint32_t index) noexcept {
  for (const auto& page : pages) {
    if (page.index == index) return page.bytes;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// What a handler reaches

std::span<std::uint8_t> CommandContext::page(std::uint32_t index) const noexcept {
  const auto bytes = find_view(pages_, index);
  // Each lookup counts the whole page as transferred, even when a handler asks for the same page
  // twice; `serve` turns the sum into cycles.
  host_bytes_ += bytes.size();
  return bytes;
}

std::span<std::uint8_t> CommandContext::slice(const qel_package::HostSlice& slice) const noexcept {
  const auto bytes = find_view(pages_, slice.page);
  // Comparing offset first keeps the subtraction from wrapping, and no sum of offset and size can
  // overflow. In a 4096-byte page, offset 4090 leaves 6 bytes, so a slice of 8 is refused and
  // counts no host bytes.
  if (slice.page_offset > bytes.size() || bytes.size() - slice.page_offset < slice.size) return {};
  host_bytes_ += slice.size;
  return bytes.subspan(static_cast<std::size_t>(slice.page_offset),
                       static_cast<std::size_t>(slice.size));
}

void CommandContext::raise_status(std::uint32_t tile, std::uint32_t status) {
  // Takes the server's mutex, which is free because handlers run unlocked; the mutex is not
  // recursive, so calling this with it held would deadlock.
  server_->raise_status(tile, status);
}

void CommandContext::reach_mark(std::uint32_t mark) { server_->reach_mark(mark); }

namespace detail {

// ---------------------------------------------------------------------------
// Set-up

CommandServer::CommandServer(std::uint32_t tiles)
    : tile_count_(tiles),
      status_(tiles, 0),
      running_(tiles, 0),
      doorbell_cycles_(tiles, 0),
      host_cycles_(tiles, 0) {
  // Started in the body, once every member is initialised, because `serve` uses the mutex and the
  // queue at once.
  thread_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
}

CommandServer::~CommandServer() = default;

void CommandServer::set_handler(std::uint32_t command, CommandHandler handler) {
  const std::lock_guard lock(mutex_);
  handlers_[command] = std::move(handler);
}

void CommandServer::set_events(qel_driver::EventSink* events) {
  const std::lock_guard lock(mutex_);
  events_ = events;
}

void CommandServer::set_startup_mark(std::uint32_t mark) {
  const std::lock_guard lock(mutex_);
  startup_mark_ = mark;
}

void CommandServer::inject(const Faults& faults) {
  const std::lock_guard lock(mutex_);
  stuck_status_ = faults.stuck_status;
  never_reach_marks_ = faults.never_reach_marks;
  stall_command_ = faults.stall_command;
}

void CommandServer::raise_status(std::uint32_t tile, std::uint32_t status) {
  const std::lock_guard lock(mutex_);
  raise_locked(tile, status);
}

void CommandServer::reach_mark(std::uint32_t mark) {
  const std::lock_guard lock(mutex_);
  reach_locked(mark);
}

std::uint64_t CommandServer::doorbells_served() const {
  const std::lock_guard lock(mutex_);
  return served_count_;
}

void CommandServer::add_cycles(std::span<TileCycleCount> tiles) const {
  const std::lock_guard lock(mutex_);
  for (std::size_t t = 0; t < tiles.size() && t < tile_count_; ++t) {
    // Adds to what the caller already holds: cycles banked by earlier starts, plus those since the
    // last start for a tile that is running now.
    tiles[t].cycles[static_cast<std::size_t>(Step::Doorbell)] +=
        doorbell_cycles_[t] + (running_[t] != 0 ? doorbells_since_start_ * DOORBELL_CYCLES : 0);
    tiles[t].cycles[static_cast<std::size_t>(Step::HostTransfer)] += host_cycles_[t];
  }
}

void CommandServer::count_doorbell_locked(std::uint64_t host_bytes) {
  // Every running tile waits at the doorbell; the first one serves it.
  ++doorbells_since_start_;
  // Host bytes are charged to one tile only, the one `start` chose, while the doorbell itself
  // costs every running tile.
  host_cycles_[serving_tile_] += host_bytes * HOST_CYCLES_PER_BYTE;
}

void CommandServer::raise_locked(std::uint32_t tile, std::uint32_t status) {
  if (tile < tile_count_) status_[tile] = status;
}

void CommandServer::reach_locked(std::uint32_t mark) {
  // Nothing is recorded, so `wait_mark` for a new mark runs to its deadline; marks reached earlier
  // still count.
  if (never_reach_marks_) return;
  if (std::find(marks_.begin(), marks_.end(), mark) == marks_.end()) marks_.push_back(mark);
  changed_.notify_all();
}

std::uint32_t CommandServer::first_running_tile_locked() const {
  // For `running_` of {0, 0, 1, 1} this gives tile 2. With no tile running it falls back to tile
  // 0.
  const auto running = std::find(running_.begin(), running_.end(), std::uint8_t{1});
  return running == running_.end() ? 0 : static_cast<std::uint32_t>(running - running_.begin());
}

// ---------------------------------------------------------------------------
// The device's side of the host's operations

std::expected<void, DriverError> CommandServer::reset(Deadline deadline) {
  std::unique_lock lock(mutex_);
  // A handler still running (after its doorbell timed out) finishes first.
  if (!changed_.wait_until(lock, deadline, [&] { return !serving_; })) {
    return std::unexpected(
        DriverError::timeout("reset not done by the deadline: a command handler is still running"));
  }
  std::fill(status_.begin(), status_.end(), 0);
  std::fill(running_.begin(), running_.end(), 0);
  std::fill(doorbell_cycles_.begin(), doorbell_cycles_.end(), 0);
  std::fill(host_cycles_.begin(), host_cycles_.end(), 0);
  doorbells_since_start_ = 0;
  serving_tile_ = 0;
  marks_.clear();
  command_location_.reset();
  doorbells_.clear();
  // Dropped doorbells count as served and tickets keep rising: with 5 rung and 3 served, `served_`
  // becomes 5 and the next doorbell waits for ticket 6.
  served_ = rung_;
  stalled_ = false;
  started_ = false;
  return {};
}

std::uint32_t CommandServer::status(std::uint32_t tile) const {
  const std::lock_guard lock(mutex_);
  // The fault masks only what is read; `status_` keeps taking new values underneath.
  if (stuck_status_ && stuck_status_->first == tile) return stuck_status_->second;
  return status_[tile];
}

std::expected<void, DriverError> CommandServer::expose_pages(
    std::span<const qel_driver::HostPageView> pages, Deadline deadline) {
  std::unique_lock lock(mutex_);
  // The pages a running handler reaches stay until it is done.
  if (!changed_.wait_until(lock, deadline, [&] { return !serving_; })) {
    return std::unexpected(DriverError::timeout(
        "host pages not replaced by the deadline: a command handler is still running"));
  }
  // Copies the views, not the bytes, so the host memory behind them must outlive their exposure.
  pages_.assign(pages.begin(), pages.end());
  return {};
}

std::expected<void, DriverError> CommandServer::set_command_location(std::uint32_t page,
                                                                     std::uint64_t offset) {
  const std::lock_guard lock(mutex_);
  const auto bytes = find_view(pages_, page);
  // In a 64-byte page offset 60 is the last one accepted; 61 leaves only 3 bytes.
  if (offset > bytes.size() || bytes.size() - offset < COMMAND_WORD_SIZE) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "command location at offset {} of page {} holds no command word", offset, page)));
  }
  command_location_.emplace(page, offset);
  return {};
}

void CommandServer::start(std::vector<std::uint8_t> running) {
  const std::lock_guard lock(mutex_);
  // The doorbells of the tiles that ran until now stay theirs.
  for (std::uint32_t t = 0; t < tile_count_; ++t) {
    // Must run before `running_` is replaced. If tiles 0 and 1 ran for 3 doorbells and only tile 1
    // starts again, both bank 3 * `DOORBELL_CYCLES` and later doorbells go to tile 1 alone.
    if (running_[t] != 0) doorbell_cycles_[t] += doorbells_since_start_ * DOORBELL_CYCLES;
  }
  doorbells_since_start_ = 0;
  running_ = std::move(running);
  serving_tile_ = first_running_tile_locked();
  started_ = true;
  reach_locked(startup_mark_);
}

std::expected<void, DriverError> CommandServer::ring_doorbell(Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (!started_) {
    return std::unexpected(DriverError::invalid("doorbell rung before the tiles were started"));
  }
  if (!command_location_) {
    return std::unexpected(
        DriverError::invalid("doorbell rung before the command location was handed over"));
  }
  const auto page = find_view(pages_, command_location_->first);
  const std::uint64_t offset = command_location_->second;
  // Checked again because `expose_pages` can replace the pages without touching the command
  // location.
  if (offset > page.size() || page.size() - offset < COMMAND_WORD_SIZE) {
    return std::unexpected(DriverError::invalid(
        fmt::format("command page {} is no longer exposed", command_location_->first)));
  }
  // The command is read when the doorbell is rung, so later changes to the word do not affect a
  // queued doorbell.
  const std::uint32_t command = le32(page.data() + offset);
  const std::uint64_t ticket = ++rung_;
  doorbells_.push_back(Doorbell{ticket, command});
  changed_.notify_all();
  // On a timeout the doorbell stays queued or running and may still be served later.
  if (!changed_.wait_until(lock, deadline, [&] { return served_ >= ticket; })) {
    return std::unexpected(
        DriverError::timeout(fmt::format("command {} not served by the deadline", command)));
  }
  return {};
}

std::expected<void, DriverError> CommandServer::wait_mark(std::uint32_t mark, Deadline deadline) {
  std::unique_lock lock(mutex_);
  // Marks stay recorded until a reset, so one reached before this call returns at once.
  const bool reached = changed_.wait_until(lock, deadline, [&] {
    return std::find(marks_.begin(), marks_.end(), mark) != marks_.end();
  });
  if (!reached) {
    return std::unexpected(
        DriverError::timeout(fmt::format("mark {} not reached by the deadline", mark)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The device thread

void CommandServer::serve(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, stop, [&] { return !doorbells_.empty() && !stalled_; });
    // Checked even if doorbells are queued: a stop leaves them unserved.
    if (stop.stop_requested()) return;
    const Doorbell bell = doorbells_.front();
    doorbells_.pop_front();
    if (stall_command_ == bell.command) {
      stalled_ = true;  // never served; the doorbells behind it wait until a reset
      continue;
    }
    // Reported on the device's track: the doorbell from taken to served.
    qel_driver::ScopedSpan span(qel_driver::Events(events_),
                                {.kind = qel_driver::SpanKind::DeviceCommand, .id = bell.command});
    const auto found = handlers_.find(bell.command);
    std::uint64_t host_bytes = 0;
    if (found == handlers_.end()) {
      // The doorbell still counts as served, so `ring_doorbell` succeeds and the host learns of
      // the failure from the status word.
      raise_locked(first_running_tile_locked(), UNHANDLED_COMMAND_STATUS);
    } else {
      // Copied because `set_handler` may replace the map entry while the handler runs unlocked.
      const CommandHandler handler = found->second;
      CommandContext context(*this, bell.command, pages_);
      // Set before unlocking, so `reset` and `expose_pages` cannot slip in and change the pages
      // under the handler.
      serving_ = true;
      lock.unlock();
      bool failed = false;
      try {
        handler(context);
      } catch (...) {
        failed = true;  // a handler's exception stays on the device thread
      }
      lock.lock();
      serving_ = false;
      host_bytes = context.host_bytes_;
      // Written after the handler ends, so it overrides a status the handler raised on that tile.
      if (failed) raise_locked(first_running_tile_locked(), UNHANDLED_COMMAND_STATUS);
      if (!failed) span.succeed();
    }
    // A reset while the handler ran has counted this doorbell served, and
    // cleared the cycle counts it would join.
    if (served_ < bell.ticket) count_doorbell_locked(host_bytes);
    served_ = std::max(served_, bell.ticket);
    ++served_count_;
    // Wakes the ringer of this ticket as well as a `reset` or `expose_pages` waiting for the
    // handler to end.
    changed_.notify_all();
  }
}

}  // namespace detail
}  // namespace qel_simdevice
