/*
 * Exchanges data and commands with a device through memory pages that the host allocates and
 * exposes to it. A session moves through `attach`, `start` and `drive_handshake` in that order,
 * with `stage_` recording how far it has come and `require` refusing calls made out of turn. Once
 * ready, it serves work queued by `delay_host_write` and `queue_command` through `drive`, or runs
 * a whole host call through `invoke_streaming_deferred`. Both paths go through `ring`, which
 * applies queued writes, stores the command word, rings the doorbell and checks the tiles. A
 * doorbell that times out stalls the session and marks the device lost.
 */
#include <qel_driver/host_session.hpp>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <qel_driver/host_transfer.hpp>

#include <qel_internal/try.hpp>

#include "device/log.hpp"

namespace qel_driver {

namespace {

/// Bytes of the command word the host writes at the command location.
constexpr std::uint64_t COMMAND_WORD_SIZE = 4;

std::expected<std::uint64_t, DriverError> checked_add(std::uint64_t a, std::uint64_t b,
                                                      const std::string& what) {
  // Compares against the room left above `b`, because the sum itself would wrap. With `b` = 10, an
  // `a` of max - 10 passes and gives exactly max, while max - 9 is refused.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) {
    return std::unexpected(DriverError::invalid(what + " does not fit in 64 bits"));
  }
  return a + b;
}

// The record length of one side: the largest file_offset + size.
std::expected<std::uint64_t, DriverError> record_size(
    const qel_package::HostCall& call, std::span<const qel_package::HostSlice> slices,
    std::string_view side) {
  // Slices may come in any order and leave gaps: 16 bytes at file offset 0 and 8 bytes at 32 give
  // a record of 40. Without slices the record is 0 bytes long.
  std::uint64_t record = 0;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    QEL_ASSIGN_OR_RETURN(
        const std::uint64_t end,
        checked_add(slices[i].file_offset, slices[i].size,
                    fmt::format("host call \"{}\" {} slice {}: file offset plus size", call.name,
                                side, i)));
    record = std::max(record, end);
  }
  return record;
}

// One slice resolved against the attached pages.
struct Transfer {
  // Borrowed from a page of the session, so it is good only while that page's memory is held.
  std::uint8_t* page_bytes;  // at the slice's page offset
  std::uint64_t file_offset;
  std::uint64_t size;
};

}  // namespace

// An attached page. `bytes` carries no length, so `size` is the bound that offsets are checked
// against.
struct HostSession::Page {
  std::uint32_t index;
  std::uint64_t size;
  std::shared_ptr<std::uint8_t> bytes;  // from the transport, which may hold it too
};

// One entry of `queue_`, either bytes to store in a page or a command to ring. Their order in the
// queue decides which writes are visible to which command.
struct HostSession::Work {
  struct HostWrite {
    std::uint32_t page;
    std::uint64_t offset;
    // A copy of the caller's bytes, which therefore need not outlive the call that queued them.
    std::vector<std::uint8_t> bytes;
  };
  struct Command {
    std::uint32_t command;
  };
  std::variant<HostWrite, Command> item;
};

std::expected<CallBuffers, DriverError> call_buffer_sizes(const qel_package::HostCall& call) {
  CallBuffers buffers;
  QEL_ASSIGN_OR_RETURN(buffers.input_record, record_size(call, call.inputs, "input"));
  QEL_ASSIGN_OR_RETURN(buffers.output_record, record_size(call, call.outputs, "output"));
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Zero invocations are tested first to keep the division defined; the totals are then 0.
  // Dividing finds a product that would wrap: a record of 2^62 bytes times 4 invocations would
  // come out as 0, but 2^62 exceeds max / 4 and is refused.
  if (call.invocations != 0 && (buffers.input_record > max / call.invocations ||
                                buffers.output_record > max / call.invocations)) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call \"{}\": {} invocations of its records do not fit in 64 bits",
                    call.name, call.invocations)));
  }
  buffers.input_bytes = buffers.input_record * call.invocations;
  buffers.output_bytes = buffers.output_record * call.invocations;
  return buffers;
}

namespace {

// Each doorbell writes the command word at the command location: a slice
// of any call that covers it would have its bytes overwritten there.
std::expected<void, DriverError> check_command_location(const qel_package::HostExchange& exchange) {
  // The word is the half-open range [word_begin, word_end). `drive_handshake` has already checked
  // that it fits in its page, so adding its size cannot wrap.
  const std::uint64_t word_begin = exchange.command_offset;
  const std::uint64_t word_end = word_begin + COMMAND_WORD_SIZE;
  for (const auto& call : exchange.calls) {
    for (const bool input : {true, false}) {
      const auto& slices = input ? call.inputs : call.outputs;
      for (std::size_t i = 0; i < slices.size(); ++i) {
        const auto& slice = slices[i];
        // An empty slice has to be skipped explicitly: with the word at 100..104, one of size 0 at
        // offset 102 would pass the overlap test below although it holds no bytes.
        if (slice.page != exchange.command_page || slice.size == 0) continue;
        // Slices are not yet checked against their page here, so the end is capped at the 64-bit
        // maximum instead of wrapping to a small number.
        const std::uint64_t end =
            slice.page_offset + std::min(slice.size, UINT64_MAX - slice.page_offset);
        // Touching ranges do not overlap. With the word at 100..104, slices at 96..100 and
        // 104..120 are accepted, while 96..101 is refused.
        if (slice.page_offset < word_end && word_begin < end) {
          return std::unexpected(DriverError::invalid(fmt::format(
              "the command word at offset {} of page {} lies inside {} slice {} of call \"{}\" "
              "(offsets {}..{})",
              word_begin, exchange.command_page, input ? "input" : "output", i, call.name,
              slice.page_offset, end)));
        }
      }
    }
  }
  return {};
}

}  // namespace

// Does not contact the device. The session keeps a pointer to `device` and uses it up to its
// destructor if pages were attached, so the device must outlive it.
HostSession::HostSession(Device& device, qel_package::HostExchange exchange)
    : device_(&device), exchange_(std::move(exchange)) {}

HostSession::~HostSession() {
  // Only the session that holds the device exposed pages to it; another
  // session's pages are left alone.
  if (!claimed_) return;
  // A device that is lost is not waited on again: the pages it may still
  // reach stay alive through its own references (`HostPageView::owner`).
  const Deadline deadline = device_->lost() ? std::chrono::steady_clock::now()
                                            : std::chrono::steady_clock::now() + TEARDOWN_TIMEOUT;
  // An empty list takes the pages back from the device. This runs in the destructor's body, before
  // the session drops its own references to the page memory in `pages_`. A failure can only be
  // logged, as a destructor returns nothing.
  if (auto withdrawn = device_->transport().expose_pages({}, deadline); !withdrawn) {
    detail::note(device_->events(), "host pages not withdrawn: {}", withdrawn.error().debug());
    if (std::holds_alternative<DriverError::Timeout>(withdrawn.error().kind())) {
      device_->mark_lost();
    }
  }
  // Gives back the claim made in `attach`, even when the withdrawal failed.
  device_->transport().release_session();
}

// The pointer leads into `pages_`, which is filled once by `attach`; before that, each lookup
// gives null.
HostSession::Page* HostSession::find_page(std::uint32_t index) noexcept {
  for (auto& page : pages_) {
    if (page.index == index) return &page;
  }
  return nullptr;
}

// Views the live page memory without copying, so later writes and commands can change what the
// span shows. The span is empty for an unknown index and for a page of size 0 alike.
std::span<const std::uint8_t> HostSession::page(std::uint32_t index) const noexcept {
  for (const auto& page : pages_) {
    if (page.index == index) return {page.bytes.get(), static_cast<std::size_t>(page.size)};
  }
  return {};
}

std::expected<void, DriverError> HostSession::require(Stage stage, std::string_view what) const {
  // The right stage is not enough: the device may have been marked lost outside this session, so
  // it is asked as well.
  if (stage_ == stage) return device_->require_usable(what);
  // Indexed by the integer value of `Stage`, so the names must stay in the order of its
  // enumerators.
  static constexpr std::string_view NAMES[] = {"not attached", "attached", "started", "ready",
                                               "stopped by a command the device did not finish"};
  return std::unexpected(DriverError::invalid(
      fmt::format("{} needs a session that is {}, but it is {}", what,
                  NAMES[static_cast<int>(stage)], NAMES[static_cast<int>(stage_)])));
}

// Builds the pages in local variables and hands them to the session only after the device has
// accepted them. A failure on the way leaves the stage at `Created` and `pages_` empty.
std::expected<void, DriverError> HostSession::attach(Deadline deadline) {
  ScopedSpan span(device_->events(), Span{.kind = SpanKind::Attach});
  QEL_TRY(require(Stage::Created, "attach"));
  std::unordered_map<std::uint32_t, std::uint64_t> sizes;
  // `emplace` keeps the first entry, so if a page index is listed twice its first size counts.
  for (const auto& page : exchange_.pages) sizes.emplace(page.index, page.size);

  std::vector<Page> pages;
  pages.reserve(exchange_.attach_order.size());
  std::unordered_set<std::uint32_t> attached;
  for (const std::uint32_t index : exchange_.attach_order) {
    const auto size = sizes.find(index);
    if (size == sizes.end()) {
      return std::unexpected(DriverError::invalid(
          fmt::format("attach order names page {}, which is no host page", index)));
    }
    // An index may own only one buffer, because `find_page` stops at the first match and would
    // never reach a second one.
    if (!attached.insert(index).second) {
      return std::unexpected(
          DriverError::invalid(fmt::format("attach order names page {} twice", index)));
    }
    // Tested before the allocation, so that an oversized page is refused without asking for its
    // memory.
    if (size->second > MAX_HOST_PAGE_SIZE) {
      return std::unexpected(
          DriverError::invalid(fmt::format("host page {} of {} bytes is larger than {} bytes",
                                           index, size->second, MAX_HOST_PAGE_SIZE)));
    }
    QEL_ASSIGN_OR_RETURN(auto bytes, device_->transport().allocate_host_memory(size->second));
    pages.push_back(Page{.index = index, .size = size->second, .bytes = std::move(bytes)});
  }

  std::vector<HostPageView> views;
  views.reserve(pages.size());
  for (const auto& page : pages) {
    views.push_back(HostPageView{.index = page.index,
                                 .bytes = {page.bytes.get(), static_cast<std::size_t>(page.size)},
                                 .owner = page.bytes});
  }
  // One session per device: a second one would replace this one's pages.
  QEL_TRY(device_->transport().claim_session());
  if (auto exposed = device_->transport().expose_pages(views, deadline); !exposed) {
    // `claimed_` is still false, so the destructor would not give the claim back; it has to happen
    // here.
    device_->transport().release_session();
    if (std::holds_alternative<DriverError::Timeout>(exposed.error().kind())) {
      device_->mark_lost();
    }
    return std::unexpected(std::move(exposed.error()));
  }
  // From here on the destructor withdraws the pages. Moving the vector leaves each page's bytes at
  // the same address, so the views given to the device still match.
  claimed_ = true;
  pages_ = std::move(pages);
  stage_ = Stage::Attached;
  std::uint64_t total = 0;
  for (const auto& page : pages_) total += page.size;
  detail::note(device_->events(), "host pages attached: {} pages, {} bytes", pages_.size(), total);
  span.succeed();
  return {};
}

std::expected<void, DriverError> HostSession::start(const qel_package::EntryPoint& entry_point) {
  ScopedSpan span(device_->events(), Span{.kind = SpanKind::Start, .id = entry_point.command});
  QEL_TRY(require(Stage::Attached, "start"));
  // If this fails the stage remains `Attached`, because it advances only after the transport has
  // accepted the start.
  QEL_TRY(device_->transport().start(entry_point.command));
  stage_ = Stage::Started;
  detail::note(device_->events(), "tiles started at entry point \"{}\" (command {})",
               entry_point.name, entry_point.command);
  span.succeed();
  return {};
}

// Checks the command location in full before waiting for the startup mark, so that an exchange
// that cannot work is refused without spending the deadline. The device learns the location only
// after the mark is reached.
std::expected<void, DriverError> HostSession::drive_handshake(Deadline deadline) {
  ScopedSpan span(device_->events(),
                  Span{.kind = SpanKind::Handshake, .id = exchange_.startup_mark});
  QEL_TRY(require(Stage::Started, "drive_handshake"));
  const Page* page = find_page(exchange_.command_page);
  if (page == nullptr) {
    return std::unexpected(DriverError::invalid(
        fmt::format("command page {} is not attached", exchange_.command_page)));
  }
  // The first test keeps the subtraction in the second from wrapping. In a page of 4096 bytes an
  // offset of 4092 leaves 4 bytes and passes, while 4093 leaves 3 and is refused. `ring` relies on
  // this and stores the word without a check of its own.
  if (exchange_.command_offset > page->size ||
      page->size - exchange_.command_offset < COMMAND_WORD_SIZE) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "command offset {} leaves no room for a {}-byte command word in page {} of size {}",
        exchange_.command_offset, COMMAND_WORD_SIZE, page->index, page->size)));
  }
  QEL_TRY(check_command_location(exchange_));
  // Goes through the device rather than the transport, so that a timeout also marks the device
  // lost.
  if (auto reached = device_->wait_mark(exchange_.startup_mark, deadline); !reached) {
    detail::note(device_->events(), "handshake failed waiting for startup mark {}: {}",
                 exchange_.startup_mark, reached.error().debug());
    return std::unexpected(std::move(reached.error()));
  }
  QEL_TRY(
      device_->transport().set_command_location(exchange_.command_page, exchange_.command_offset));
  stage_ = Stage::Ready;
  detail::note(device_->events(),
               "handshake done: startup mark {}, command location page {} offset {}",
               exchange_.startup_mark, exchange_.command_page, exchange_.command_offset);
  span.succeed();
  return {};
}

// Checks the write and queues it; the page itself changes only when a later `ring` applies it. No
// stage is required, but before `attach` there are no pages and the write is refused.
std::expected<void, DriverError> HostSession::delay_host_write(
    std::uint32_t page, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const Page* target = find_page(page);
  if (target == nullptr) {
    return std::unexpected(
        DriverError::invalid(fmt::format("host write to page {}, which is not attached", page)));
  }
  // Written as a subtraction so that a huge offset cannot wrap. An empty write exactly at the end
  // of the page is accepted, and `ring` skips its copy.
  if (offset > target->size || target->size - offset < bytes.size()) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host write of {} bytes at offset {} runs past page {} of size {}",
                    bytes.size(), offset, page, target->size)));
  }
  queue_.push_back(Work{Work::HostWrite{page, offset, {bytes.begin(), bytes.end()}}});
  return {};
}

// Sends nothing: the command waits in the queue until `drive` reaches it.
void HostSession::queue_command(std::uint32_t command) {
  queue_.push_back(Work{Work::Command{command}});
}

// Counts writes and commands together, so it can be above zero after a successful `drive` that
// left trailing writes behind.
std::size_t HostSession::queued_work() const noexcept { return queue_.size(); }

// Adds to `writes_applied` instead of setting it, so the caller must initialize it. The count is
// updated before the doorbell and therefore holds even when the doorbell fails.
std::expected<void, DriverError> HostSession::ring(std::uint32_t command, Deadline deadline,
                                                   std::size_t& writes_applied,
                                                   std::uint32_t invocation) {
  ScopedSpan span(device_->events(),
                  Span{.kind = SpanKind::Doorbell, .id = command, .invocation = invocation});
  // The writes queued ahead of the first queued doorbell go with this one.
  std::size_t leading = 0;
  // Stops at the first command. From a queue of write, write, command 5, write, the first two are
  // applied and command 5 moves to the front.
  while (leading < queue_.size() && std::holds_alternative<Work::HostWrite>(queue_[leading].item)) {
    const auto& write = std::get<Work::HostWrite>(queue_[leading].item);
    // The data pointer of an empty vector may be null, which `memcpy` does not allow even for 0
    // bytes.
    if (!write.bytes.empty()) {
      // `find_page` cannot give null here: `delay_host_write` accepted the page and the range, and
      // attached pages stay until the session ends.
      std::memcpy(find_page(write.page)->bytes.get() + write.offset, write.bytes.data(),
                  write.bytes.size());
    }
    ++leading;
  }
  // Removed before the doorbell rings, so that a failed doorbell does not cause the same writes to
  // be applied again later.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(leading));
  writes_applied += leading;

  // The command word, little-endian, at the command location.
  std::uint8_t* word = find_page(exchange_.command_page)->bytes.get() + exchange_.command_offset;
  for (std::size_t i = 0; i < COMMAND_WORD_SIZE; ++i) {
    // Shifting gives the same bytes on any host: command 0x01020304 is stored as 04 03 02 01.
    word[i] = static_cast<std::uint8_t>(command >> (8 * i));
  }
  if (auto rung = device_->transport().ring_doorbell(deadline); !rung) {
    // The device may still serve the command and reach the pages: the
    // session moves no more bytes.
    if (std::holds_alternative<DriverError::Timeout>(rung.error().kind())) {
      // No method here leads out of this stage, so initializing the device again does not revive
      // the session. Errors other than a timeout leave it ready.
      stage_ = Stage::Stalled;
      device_->mark_lost();
      detail::note(device_->events(), "command {} not served: {}", command, rung.error().debug());
    }
    return rung;
  }
  // A served doorbell does not tell whether a tile raised an exception, so the tiles' status is
  // read after each command.
  return span.check(device_->check_tiles());
}

// Serves queued commands in order until none is left, all under the one deadline. An error ends
// the loop at once and the counts gathered so far are not returned.
std::expected<DriveReport, DriverError> HostSession::drive(Deadline deadline) {
  QEL_TRY(require(Stage::Ready, "drive"));
  DriveReport report;
  for (;;) {
    std::size_t command_at = 0;
    while (command_at < queue_.size() &&
           !std::holds_alternative<Work::Command>(queue_[command_at].item)) {
      ++command_at;
    }
    if (command_at == queue_.size()) break;  // only writes left: they wait for a doorbell
    const std::uint32_t command = std::get<Work::Command>(queue_[command_at].item).command;
    // Drop the command from the queue only once it has been served.
    std::size_t applied = 0;
    auto rung = ring(command, deadline, applied);
    report.host_writes += applied;
    // On failure the command stays at the front of the queue, while the writes ahead of it are
    // already in the pages and gone from the queue.
    if (!rung) {
      detail::note(device_->events(), "drive stopped at command {}: {}", command,
                   rung.error().debug());
      return std::unexpected(std::move(rung.error()));
    }
    // `ring` has erased the writes ahead of the command. From write, command 5, write, command 7,
    // this leaves write, command 7 for the next round.
    queue_.erase(queue_.begin());  // the command, now at the front
    ++report.commands;
    detail::note(device_->events(), "command {} served", command);
  }
  return report;
}

// Runs one host call for all its invocations: copies each input record into the pages, rings the
// call's command and copies the output record back. The caller's buffers hold the records end to
// end, so with input records of 40 bytes invocation 2 reads from byte 80.
std::expected<CallReport, DriverError> HostSession::invoke_streaming_deferred(
    const qel_package::HostCall& call, std::span<const std::uint8_t> inputs,
    std::span<std::uint8_t> outputs, Deadline deadline) {
  const auto started = std::chrono::steady_clock::now();
  const Events& events = device_->events();
  ScopedSpan call_span(events, Span{.kind = SpanKind::Call, .id = call.command});
  QEL_TRY(require(Stage::Ready, "invoke_streaming_deferred"));
  QEL_ASSIGN_OR_RETURN(const CallBuffers buffers, call_buffer_sizes(call));
  // The sizes must match exactly. The copies below index both buffers by invocation and file
  // offset without further checks, and stay inside them because of this test.
  if (inputs.size() != buffers.input_bytes || outputs.size() != buffers.output_bytes) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "host call \"{}\" needs {} input and {} output bytes ({} invocations), got {} and {}",
        call.name, buffers.input_bytes, buffers.output_bytes, call.invocations, inputs.size(),
        outputs.size())));
  }

  // Everything is checked before the first byte moves.
  std::unordered_map<std::uint32_t, Page*> by_index;
  // These pointers stay good for the whole call, since nothing in it adds or removes pages.
  for (auto& page : pages_) by_index.emplace(page.index, &page);
  // Turns slices into plain pointers once per call. Each invocation uses the same page locations,
  // so the copy loops need neither lookups nor range checks.
  auto resolve = [&](std::span<const qel_package::HostSlice> slices,
                     std::string_view side) -> std::expected<std::vector<Transfer>, DriverError> {
    std::vector<Transfer> transfers;
    transfers.reserve(slices.size());
    for (std::size_t i = 0; i < slices.size(); ++i) {
      const auto& slice = slices[i];
      const auto page = by_index.find(slice.page);
      if (page == by_index.end()) {
        return std::unexpected(DriverError::invalid(
            fmt::format("host call \"{}\" {} slice {}: page {} is not attached", call.name, side, i,
                        slice.page)));
      }
      const std::uint64_t size = page->second->size;
      // The first test keeps the subtraction from wrapping, and both come before the pointer into
      // the page is formed.
      if (slice.page_offset > size || size - slice.page_offset < slice.size) {
        return std::unexpected(DriverError::invalid(fmt::format(
            "host call \"{}\" {} slice {}: {} bytes at offset {} run past page {} of size {}",
            call.name, side, i, slice.size, slice.page_offset, slice.page, size)));
      }
      transfers.push_back(Transfer{.page_bytes = page->second->bytes.get() + slice.page_offset,
                                   .file_offset = slice.file_offset,
                                   .size = slice.size});
    }
    return transfers;
  };
  // Checks the batch ranges so that the copy loops can index the slices with them directly.
  auto batches = [&](std::span<const std::uint32_t> ends, std::size_t slices,
                     std::string_view side) -> std::expected<std::vector<IndexRange>, DriverError> {
    auto ranges = host_batch_ranges(ends, slices);
    for (std::size_t b = 0; b < ranges.size(); ++b) {
      if (ranges[b].start > ranges[b].end || ranges[b].end > slices) {
        return std::unexpected(DriverError::invalid(
            fmt::format("host call \"{}\" {} batch {} is {}, outside its {} slices", call.name,
                        side, b, ranges[b].debug(), slices)));
      }
    }
    // The last batch must end at the last slice. If it ended at 4 of 5 slices, the fifth would
    // silently never be copied. No batches at all is accepted only when there are no slices.
    const std::size_t covered = ranges.empty() ? 0 : ranges.back().end;
    if (covered != slices) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "host call \"{}\" {} batches end at slice {} of {}", call.name, side, covered, slices)));
    }
    return ranges;
  };
  QEL_ASSIGN_OR_RETURN(const auto in, resolve(call.inputs, "input"));
  QEL_ASSIGN_OR_RETURN(const auto out, resolve(call.outputs, "output"));
  QEL_ASSIGN_OR_RETURN(const auto in_batches, batches(call.input_batch_ends, in.size(), "input"));
  QEL_ASSIGN_OR_RETURN(const auto out_batches,
                       batches(call.output_batch_ends, out.size(), "output"));

  CallReport report;
  report.serialized = host_call_reuses_storage(call);
  // Overwrites the input locations in the pages, so it must not run for the next invocation until
  // the device has served the current one.
  auto stage_inputs = [&](std::uint32_t k) {
    const std::uint8_t* record = inputs.data() + k * buffers.input_record;
    for (std::size_t b = 0; b < in_batches.size(); ++b) {
      ScopedSpan span(
          events,
          Span{.kind = SpanKind::InputBatch, .id = static_cast<std::uint32_t>(b), .invocation = k});
      const auto& batch = in_batches[b];
      std::uint64_t bytes = 0;
      for (std::size_t i = batch.start; i < batch.end; ++i) {
        // Skipping empty slices keeps `memcpy` away from the possibly null pointer of an empty
        // caller buffer.
        if (in[i].size == 0) continue;
        std::memcpy(in[i].page_bytes, record + in[i].file_offset, in[i].size);
        bytes += in[i].size;
      }
      report.bytes_in += bytes;
      events.add(Counter::BytesIn, bytes);
      span.succeed();
    }
    report.input_batches += in_batches.size();
  };
  // Must run after the doorbell of invocation `k` and before the next one, when the device may
  // write the same output locations again.
  auto copy_outputs = [&](std::uint32_t k) {
    std::uint8_t* record = outputs.data() + k * buffers.output_record;
    for (std::size_t b = 0; b < out_batches.size(); ++b) {
      ScopedSpan span(events, Span{.kind = SpanKind::OutputBatch,
                                   .id = static_cast<std::uint32_t>(b),
                                   .invocation = k});
      const auto& batch = out_batches[b];
      std::uint64_t bytes = 0;
      for (std::size_t i = batch.start; i < batch.end; ++i) {
        if (out[i].size == 0) continue;
        std::memcpy(record + out[i].file_offset, out[i].page_bytes, out[i].size);
        bytes += out[i].size;
      }
      report.bytes_out += bytes;
      events.add(Counter::BytesOut, bytes);
      span.succeed();
    }
    report.output_batches += out_batches.size();
  };

  // Without shared storage, the outputs of invocation k - 1 are copied out
  // after the inputs of k are staged: the staging never touches them.
  std::optional<std::uint32_t> deferred;
  // `ring` needs the counter, but the report does not carry it. Writes waiting ahead of the first
  // queued command go out with the first invocation; queued commands themselves are left for
  // `drive`.
  std::size_t writes_applied = 0;
  // With three invocations and deferred outputs the order is in 0, ring 0, in 1, out 0, ring 1, in
  // 2, out 1, ring 2, out 2. When serialized, each output follows its own ring directly.
  for (std::uint32_t k = 0; k < call.invocations; ++k) {
    ScopedSpan invocation(events, Span{.kind = SpanKind::Invocation, .id = k});
    stage_inputs(k);
    // Has to happen before the doorbell below, which lets the device replace the previous outputs.
    if (deferred) {
      copy_outputs(*deferred);
      deferred.reset();
    }
    if (auto rung = ring(call.command, deadline, writes_applied, k); !rung) {
      detail::note(device_->events(), "host call \"{}\" stopped at invocation {}: {}", call.name, k,
                   rung.error().debug());
      // By now the outputs of the invocations before `k` are in the caller's buffer; those of `k`
      // are not copied.
      return std::unexpected(std::move(rung.error()));
    }
    ++report.invocations;
    // Where slices share bytes, staging the next inputs could destroy these outputs, so they are
    // saved right away.
    if (report.serialized) {
      copy_outputs(k);
    } else {
      deferred = k;
    }
    invocation.succeed();
  }
  // The last invocation has no successor to copy its outputs. With zero invocations nothing is
  // pending.
  if (deferred) copy_outputs(*deferred);

  // Measured from entry, so it includes the checks and copies as well as the device's time.
  report.elapsed = std::chrono::steady_clock::now() - started;
  detail::note(
      device_->events(),
      "host call \"{}\": {} invocations, {} input batches ({} bytes), {} output batches ({} "
      "bytes), {}",
      call.name, report.invocations, report.input_batches, report.bytes_in, report.output_batches,
      report.bytes_out, report.serialized ? "serialized" : "outputs deferred");
  call_span.succeed();
  return report;
}

}  // namespace qel_driver
