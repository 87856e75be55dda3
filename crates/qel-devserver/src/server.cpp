/*
 * Lends simulated devices to clients over Cap'n Proto, one holder per device at a time. A
 * connection starts with ServerImpl, whose `open` claims a Slot through its busy flag and hands
 * out a DeviceImpl. That object's methods read their parameters on the event loop, run the
 * operation on the slot's worker under the slot's mutex, and write the outcome back on the loop
 * through the inbox. Lanes skip the loop: their own threads call serve_lane under the same mutex.
 * Dropping the DeviceImpl makes the worker rebuild the device before the slot is free again.
 * Connections hold plain pointers into State, so they must end before the server does.
 */
#include <qel_devserver/server.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>
#include <qel_devserver/schema/device.capnp.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <qel_devserver/wire.hpp>
#include <qel_driver/host_session.hpp>
#include <qel_simdevice/simulated_device.hpp>
#include <shared_mutex>
#include <vector>

#include "lane.hpp"
#include "worker.hpp"

namespace qel_devserver {
namespace {

using qel_driver::Deadline;
using qel_driver::DriverError;
using qel_driver::HostPageView;
using qel_simdevice::SimulatedDevice;
using Result = std::expected<void, DriverError>;
namespace schema = qel_devwire::schema;

/// Most pages one `exposePages` may name.
constexpr std::size_t MAX_PAGES = qel_devwire::MAX_FDS_PER_MESSAGE;
/// How often a long mark wait looks whether its client has gone.
constexpr std::chrono::milliseconds MARK_POLL{100};

// Turns a client's timeout into a deadline no later than MAX_SERVER_WAIT from now. The inner min
// is needed because nanoseconds are signed: a request of 2^64 - 1 would otherwise turn into -1 and
// have expired already; clamped to INT64_MAX, it ends up as MAX_SERVER_WAIT.
Deadline deadline_in(std::uint64_t ns) {
  const auto wait = std::min(std::chrono::nanoseconds(std::min<std::uint64_t>(ns, INT64_MAX)),
                             qel_devwire::MAX_SERVER_WAIT);
  return std::chrono::steady_clock::now() + wait;
}

// Lets waitMark tell the end of one short step from a real failure of the device.
bool is_timeout(const DriverError& error) {
  return std::holds_alternative<DriverError::Timeout>(error.kind());
}

/// One device of the server, the worker its operations run on and the
/// lock its lanes share with the worker.
struct Slot {
  std::uint32_t index = 0;
  // Touched by jobs of `worker` (holding `mutex`) and by lanes: loads and
  // load checks of different tiles at once (holding it shared), doorbells
  // alone (holding it).
  std::unique_ptr<SimulatedDevice> device;
  std::shared_mutex mutex;
  // Set by `open` with a compare-exchange and cleared by the worker once a fresh device is in
  // place. While it is set, no second DeviceImpl can exist for the slot.
  std::atomic<bool> busy{false};
  // The holder's pid, for listings and the busy message; 0 when nobody holds the device. It
  // decides nothing: `busy` is what guards the slot.
  std::atomic<pid_t> owner{0};
  std::atomic<bool> abandoned{false};  // the holder left: long waits end early
  Worker worker;                       // last: drains and joins first
};

}  // namespace

// Shared by the server, its connections and the jobs they post. The order of the members matters:
// `slots` is destroyed first, which joins the workers while the log and the inbox their jobs use
// still exist.
struct DeviceServer::State {
  ServerConfig config;
  // Called from the event loop and also from the workers when a device is freed, so it must bear
  // calls from several threads.
  LogSink log;
  // Results of the workers come back through the inbox, so it goes after them.
  std::unique_ptr<qel_devwire::Inbox> inbox;
  // The inbox's endless loop, which refers to the inbox; declared after it, so that it is
  // cancelled before the inbox is destroyed.
  kj::Promise<void> serving_inbox{nullptr};
  std::vector<std::unique_ptr<Slot>> slots;

  // Reads atomics and fixed settings, so it needs no lock and does not wait for a running
  // operation. The two loads are separate: while a slot is being freed, a listing may show it busy
  // with owner 0.
  void describe(const Slot& slot, schema::DeviceInfo::Builder info) const {
    info.setIndex(slot.index);
    info.setTiles(config.tiles);
    info.setMemory(config.memory);
    info.setBusy(slot.busy.load());
    info.setOwnerPid(slot.owner.load());
    info.setHandler(std::string(handler_name(config.handler)));
  }
};

namespace {

/// Memory the server mapped from a client's memfd: host page `index`, or
/// what `what` names.
std::expected<HostPageView, DriverError> map_memory(const std::string& what, std::uint32_t index,
                                                    std::uint64_t size, kj::Maybe<int> maybe_fd) {
  const auto refuse = [&](std::string why) {
    return std::unexpected(DriverError::invalid(fmt::format("{}: {}", what, why)));
  };
  // Checked before anything is mapped, so the client's number cannot ask for an arbitrarily large
  // mapping.
  if (size > qel_driver::MAX_HOST_PAGE_SIZE) {
    return refuse(fmt::format("{} bytes are more than the largest host page, {} bytes", size,
                              qel_driver::MAX_HOST_PAGE_SIZE));
  }
  int fd = -1;
  // The descriptor is borrowed from the client's capability and is not closed here. A mapping
  // stays valid after its descriptor is closed.
  KJ_IF_MAYBE (given, maybe_fd) {
    fd = *given;
  }
  // An empty page needs no descriptor, and mmap refuses a length of 0, so it becomes a view with
  // no bytes and no owner.
  if (size == 0) {
    return HostPageView{.index = index, .bytes = {}, .owner = nullptr};
  }
  if (fd < 0) return refuse("no memory descriptor came with it");
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return refuse("its descriptor is not a memfd");
  }
  // A memfd passes for a regular file in fstat; asking for its seals tells it from files that do
  // not support sealing, for which this call fails.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return refuse("its descriptor is not a memfd");
  // If the client could shrink the file after it was mapped, touching the lost pages would raise
  // SIGBUS and end the whole server, with every other client's device. Growing it does no such
  // harm.
  if ((seals & F_SEAL_SHRINK) == 0) {
    return refuse("its memfd is not sealed against shrinking (F_SEAL_SHRINK)");
  }
  if (static_cast<std::uint64_t>(info.st_size) != size) {
    return refuse(
        fmt::format("its memfd holds {} bytes, not the {} the page declares", info.st_size, size));
  }
  // Shared, so what the device writes into the page shows up in the client's memory and the other
  // way round.
  void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (bytes == MAP_FAILED) {
    return std::unexpected(
        DriverError::io("mapping a host page", qel_package::IoError::from_errno(errno)));
  }
  // Unmaps when the last copy of the view's owner goes. The deleter keeps `size` because munmap
  // needs the length.
  std::shared_ptr<void> owner(bytes, [size](void* p) { ::munmap(p, size); });
  return HostPageView{.index = index,
                      .bytes = {static_cast<std::uint8_t*>(bytes), static_cast<std::size_t>(size)},
                      .owner = std::move(owner)};
}

std::expected<HostPageView, DriverError> map_page(std::uint32_t index, std::uint64_t size,
                                                  kj::Maybe<int> maybe_fd) {
  return map_memory(fmt::format("host page {}", index), index, size, maybe_fd);
}

/// Whether `fd` is a Unix socket of sequenced packets.
bool is_packet_socket(int fd) {
  int type = 0;
  int domain = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  // getsockopt overwrites the length with what it wrote, so it is set anew for the second call.
  length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
  return type == SOCK_SEQPACKET && domain == AF_UNIX;
}

/// Answers one lane request on `slot`'s device.
std::string serve_lane(Slot& slot, const qel_devwire::LaneRequest& request,
                       std::span<const std::uint8_t> staging) {
  using qel_devwire::LaneOp;
  // Every reply echoes the request's sequence; `value` stays 0 unless a case passes one.
  const auto reply = [&](const Result& result, std::uint32_t value = 0) {
    return qel_devwire::encode_lane_reply(request.sequence, result, value);
  };
  // The number comes straight from the client. The enum has a fixed underlying type, so any 32-bit
  // value may be cast to it; an unknown one, such as 7, matches no case and gets the refusal after
  // the switch.
  switch (static_cast<LaneOp>(request.op)) {
    case LaneOp::Doorbell: {
      const std::unique_lock lock(slot.mutex);
      // The deadline is computed with the lock already held, so time spent waiting for other users
      // of the device is not taken from the client's timeout.
      return reply(slot.device->ring_doorbell(deadline_in(request.timeout_ns)));
    }
    case LaneOp::SendPackets: {
      // Compared as 64-bit numbers before the narrowing below, since `first` with a count beyond
      // the span is undefined behaviour.
      if (request.length > staging.size()) {
        return reply(std::unexpected(DriverError::invalid(
            fmt::format("{} bytes of load packets are more than the lane's {} bytes of staging",
                        request.length, staging.size()))));
      }
      // Shared, so lanes can load different tiles at the same time, while doorbells and worker
      // jobs, which take the mutex alone, are kept out.
      const std::shared_lock lock(slot.mutex);
      const auto sent = slot.device->send_packets(
          request.tile, staging.first(static_cast<std::size_t>(request.length)),
          deadline_in(request.timeout_ns));
      if (!sent) return reply(sent);
      // The stream's state after these packets, which spares the load check a request.
      const auto complete = slot.device->load_complete(request.tile);
      // A failed check is reported as 0, not as an error, because the packets themselves were
      // accepted; a LoadComplete request would bring the error to light.
      return reply({}, complete && *complete ? 1 : 0);
    }
    case LaneOp::LoadComplete: {
      const std::shared_lock lock(slot.mutex);
      const auto complete = slot.device->load_complete(request.tile);
      if (!complete) return reply(std::unexpected(complete.error()));
      return reply({}, *complete ? 1 : 0);
    }
  }
  return reply(std::unexpected(
      DriverError::invalid(fmt::format("lane request of unknown operation {}", request.op))));
}

// Copies the fields out of the message, so the slice can be used after the request is gone. The
// numbers are taken as sent, with no check here.
qel_package::HostSlice read_slice(schema::Slice::Reader slice) {
  return qel_package::HostSlice{.page = slice.getPage(),
                                .page_offset = slice.getPageOffset(),
                                .file_offset = slice.getFileOffset(),
                                .size = slice.getSize()};
}

/// The device capability one client holds; dropping it frees the device.
class DeviceImpl final : public schema::Device::Server {
 public:
  // The caller must already have claimed `slot` through its busy flag; the destructor gives it
  // back.
  DeviceImpl(DeviceServer::State& state, Slot& slot) : state_(&state), slot_(&slot) {}

  ~DeviceImpl() noexcept(false) {
    // A fresh device, so nothing the client left (loads, handlers, pages)
    // reaches the next one.
    Slot* slot = slot_;
    DeviceServer::State* state = state_;
    // Set before the job is posted: a waitMark still running on the worker sees it after its
    // current step and makes way for the rebuild.
    slot->abandoned = true;
    // Hanging up does not wait. The joins, which may have to wait for a request in progress,
    // happen on the worker so that the event loop keeps serving other clients.
    for (const auto& lane : lanes_) lane->hang_up();
    // The job captures the slot and the state, not `this`, which no longer exists when it runs.
    slot->worker.post([slot, state, lanes = std::move(lanes_)]() mutable {
      lanes.clear();  // each finishes the request it serves
      {
        // Taken only after the lanes are joined: a lane's last request may itself be waiting for
        // this mutex, and joining it with the lock held would deadlock.
        const std::unique_lock lock(slot->mutex);
        // The old device goes first, so the memory of two devices is not held at once. If `create`
        // then fails, the pointer stays null.
        slot->device.reset();
        auto fresh = SimulatedDevice::create(state->config.tiles, state->config.memory, 1);
        if (fresh) slot->device = std::move(*fresh);
        slot->abandoned = false;
        // Owner and `abandoned` are reset before `busy` is cleared. In the other order, a new
        // client could open the slot in between and have its pid overwritten with 0.
        slot->owner = 0;
      }
      // A device that cannot be rebuilt stays taken.
      if (slot->device == nullptr) {
        state->log(fmt::format("device {} could not be rebuilt and stays taken", slot->index));
        return;
      }
      slot->busy = false;
      state->log(fmt::format("device {} freed", slot->index));
    });
  }

  kj::Promise<void> reset(ResetContext context) override {
    // Computed on the event loop as the request arrives, so time spent queued for the worker
    // counts against the timeout. The other timed RPC methods do the same.
    const Deadline deadline = deadline_in(context.getParams().getTimeoutNs());
    return answer(context, [deadline](SimulatedDevice& d) { return d.reset(deadline); });
  }

  // The slower way to load: it runs as a worker job with the mutex held alone, so packets sent
  // like this never load tiles in parallel as lanes can.
  kj::Promise<void> sendPackets(SendPacketsContext context) override {
    const auto params = context.getParams();
    const std::uint32_t tile = params.getTile();
    const auto data = params.getPackets();
    // Copied: the request may be cancelled while the worker still reads.
    std::vector<std::uint8_t> packets(data.begin(), data.end());
    const Deadline deadline = deadline_in(params.getTimeoutNs());
    return answer(context, [tile, packets = std::move(packets), deadline](SimulatedDevice& d) {
      return d.send_packets(tile, packets, deadline);
    });
  }

  // Written out instead of using `answer`, because the reply carries a flag beside the outcome;
  // the flag is set only when the check succeeded.
  kj::Promise<void> loadComplete(LoadCompleteContext context) override {
    const std::uint32_t tile = context.getParams().getTile();
    return slot_->worker
        .run<std::expected<bool, DriverError>>(*state_->inbox,
                                               [slot = slot_, tile] {
                                                 const std::unique_lock lock(slot->mutex);
                                                 return slot->device->load_complete(tile);
                                               })
        .then([context](std::expected<bool, DriverError> done) mutable {
          auto results = context.getResults();
          if (done) results.setComplete(*done);
          qel_devwire::write_outcome(results.initOutcome(),
                                     done ? Result{} : Result(std::unexpected(done.error())));
        });
  }

  kj::Promise<void> writeConfig(WriteConfigContext context) override {
    const auto params = context.getParams();
    const std::uint32_t offset = params.getOffset();
    const std::uint32_t value = params.getValue();
    return answer(context,
                  [offset, value](SimulatedDevice& d) { return d.write_config(offset, value); });
  }

  kj::Promise<void> readConfig(ReadConfigContext context) override {
    const std::uint32_t offset = context.getParams().getOffset();
    return word(
        context, [offset](SimulatedDevice& d) { return d.read_config(offset); },
        [](auto results, std::uint32_t v) { results.setValue(v); });
  }

  kj::Promise<void> readStatus(ReadStatusContext context) override {
    const std::uint32_t tile = context.getParams().getTile();
    return word(
        context, [tile](SimulatedDevice& d) { return d.read_status(tile); },
        [](auto results, std::uint32_t v) { results.setStatus(v); });
  }

  kj::Promise<void> claimSession(ClaimSessionContext context) override {
    return answer(context, [](SimulatedDevice& d) { return d.claim_session(); });
  }

  // The reply has no outcome to fill. The job returns a dummy true, which is dropped, but the
  // reply still waits until the session is released.
  kj::Promise<void> releaseSession(ReleaseSessionContext /*context*/) override {
    return slot_->worker
        .run<bool>(*state_->inbox,
                   [slot = slot_] {
                     const std::unique_lock lock(slot->mutex);
                     slot->device->release_session();
                     return true;
                   })
        .ignoreResult();
  }

  // Works in three steps: collect the pages' descriptors, map every page on the event loop, then
  // hand all the views to the device in one worker job.
  kj::Promise<void> exposePages(ExposePagesContext context) override {
    const auto params = context.getParams();
    const auto pages = params.getPages();
    if (pages.size() > MAX_PAGES) {
      qel_devwire::write_outcome(context.getResults().initOutcome(),
                                 std::unexpected(DriverError::invalid(fmt::format(
                                     "{} host pages are more than the {} one request may pass",
                                     pages.size(), MAX_PAGES))));
      return kj::READY_NOW;
    }
    kj::Vector<kj::Promise<kj::Maybe<int>>> asked;
    // Each page adds exactly one entry, null if it has no memory, so that `fds[i]` below belongs
    // to page i.
    for (const auto page : pages) {
      if (page.getSize() == 0 || !page.hasMemory()) {
        asked.add(kj::Maybe<int>(nullptr));
      } else {
        asked.add(page.getMemory().getFd());
      }
    }
    const Deadline deadline = deadline_in(params.getTimeoutNs());
    return kj::joinPromises(asked.releaseAsArray())
        .then(
            [this, context, deadline](kj::Array<kj::Maybe<int>> fds) mutable -> kj::Promise<void> {
              // The descriptors stay open while the request's capabilities do:
              // every page is mapped here, before the reply.
              const auto named = context.getParams().getPages();
              std::vector<HostPageView> views;
              for (unsigned i = 0; i < named.size(); ++i) {
                auto view = map_page(named[i].getIndex(), named[i].getSize(), fds[i]);
                // The first bad page refuses the whole request before the device sees any of it;
                // the pages mapped so far are unmapped when `views` goes.
                if (!view) {
                  qel_devwire::write_outcome(context.getResults().initOutcome(),
                                             std::unexpected(view.error()));
                  return kj::READY_NOW;
                }
                views.push_back(std::move(*view));
              }
              // The views move into the job, which keeps the mappings alive while the device takes
              // them, even if the request is cancelled meanwhile.
              return answer(context, [views = std::move(views), deadline](SimulatedDevice& d) {
                return d.expose_pages(views, deadline);
              });
            });
  }

  kj::Promise<void> setCommandLocation(SetCommandLocationContext context) override {
    const auto params = context.getParams();
    const std::uint32_t page = params.getPage();
    const std::uint64_t offset = params.getOffset();
    return answer(context, [page, offset](SimulatedDevice& d) {
      return d.set_command_location(page, offset);
    });
  }

  kj::Promise<void> start(StartContext context) override {
    const std::uint32_t command = context.getParams().getCommand();
    return answer(context, [command](SimulatedDevice& d) { return d.start(command); });
  }

  kj::Promise<void> ringDoorbell(RingDoorbellContext context) override {
    const Deadline deadline = deadline_in(context.getParams().getTimeoutNs());
    return answer(context, [deadline](SimulatedDevice& d) { return d.ring_doorbell(deadline); });
  }

  kj::Promise<void> waitMark(WaitMarkContext context) override {
    const auto params = context.getParams();
    const std::uint32_t mark = params.getMark();
    const Deadline deadline = deadline_in(params.getTimeoutNs());
    return answer(context, [mark, deadline, slot = slot_](SimulatedDevice& d) {
      // In short waits, so that a client that leaves frees its device soon.
      for (;;) {
        // Each step ends at the deadline or after MARK_POLL, whichever comes first: a timeout of
        // 250 ms gives steps ending at about 100, 200 and 250 ms.
        const Deadline step = std::min(deadline, std::chrono::steady_clock::now() + MARK_POLL);
        auto reached = d.wait_mark(mark, step);
        // Only a timeout with time left and the client still there goes round again. At the
        // deadline, the last step's own timeout error becomes the answer.
        if (reached || !is_timeout(reached.error()) || step >= deadline || slot->abandoned) {
          return reached;
        }
      }
    });
  }

  kj::Promise<void> setPrograms(SetProgramsContext context) override {
    const auto params = context.getParams();
    const std::uint32_t mark = params.getStartupMark();
    // The calls are copied out of the message into plain structures, since the job runs on another
    // thread and may outlast the request.
    std::vector<qel_package::HostCall> calls;
    for (const auto call : params.getCalls()) {
      qel_package::HostCall host_call;
      host_call.command = call.getCommand();
      for (const auto slice : call.getInputs()) host_call.inputs.push_back(read_slice(slice));
      for (const auto slice : call.getOutputs()) host_call.outputs.push_back(read_slice(slice));
      calls.push_back(std::move(host_call));
    }
    const HandlerKind kind = state_->config.handler;
    return answer(context, [mark, calls = std::move(calls), kind](SimulatedDevice& d) -> Result {
      d.set_startup_mark(mark);
      // With HandlerKind::None the loop installs nothing, so just the startup mark takes effect.
      for (const auto& call : calls) {
        if (kind == HandlerKind::Echo)
          d.set_handler(call.command, qel_simdevice::echo_handler(call));
        if (kind == HandlerKind::Checksum) {
          d.set_handler(call.command, qel_simdevice::checksum_handler(call));
        }
      }
      return {};
    });
  }

  kj::Promise<void> openLane(OpenLaneContext context) override {
    const auto params = context.getParams();
    const auto refuse = [&](std::string why) {
      qel_devwire::write_outcome(context.getResults().initOutcome(),
                                 std::unexpected(DriverError::invalid(std::move(why))));
      return kj::Promise<void>(kj::READY_NOW);
    };
    if (lanes_.size() >= qel_devwire::MAX_LANES) {
      return refuse(
          fmt::format("a device serves at most {} lanes at once", qel_devwire::MAX_LANES));
    }
    if (!params.hasSocket() || !params.hasStaging()) {
      return refuse("a lane needs its socket and its staging memory");
    }
    const std::uint64_t size = params.getStagingSize();
    // map_memory would accept a size of 0 as an empty view, so a lane without any staging memory
    // has to be refused here.
    if (size == 0 || size > qel_devwire::LANE_STAGING_BYTES) {
      return refuse(fmt::format("lane staging memory of {} bytes: a lane stages 1 to {} bytes",
                                size, qel_devwire::LANE_STAGING_BYTES));
    }
    kj::Vector<kj::Promise<kj::Maybe<int>>> asked;
    // The order fixes the indexes used below: `fds[0]` is the socket, `fds[1]` the staging memory.
    asked.add(params.getSocket().getFd());
    asked.add(params.getStaging().getFd());
    return kj::joinPromises(asked.releaseAsArray())
        .then([this, context, size](kj::Array<kj::Maybe<int>> fds) mutable {
          const auto answer_with = [&](const Result& result) {
            qel_devwire::write_outcome(context.getResults().initOutcome(), result);
          };
          int socket = -1;
          KJ_IF_MAYBE (given, fds[0]) {
            socket = *given;
          }
          // Lane takes one recv for one whole request. That holds for sequenced packets; a stream
          // socket could split or join them.
          if (socket < 0 || !is_packet_socket(socket)) {
            return answer_with(std::unexpected(
                DriverError::invalid("lane: its socket is not a Unix socket of sequenced packets "
                                     "(SOCK_SEQPACKET)")));
          }
          auto staging = map_memory("lane staging memory", 0, size, fds[1]);
          if (!staging) return answer_with(std::unexpected(staging.error()));
          // Its own descriptor: the request's goes with its capability.
          const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
          if (own < 0) {
            return answer_with(std::unexpected(DriverError::io(
                "taking a lane's socket", qel_package::IoError::from_errno(errno))));
          }
          Slot* slot = slot_;
          // The handler captures the slot and not `this`, because lanes outlive this object: the
          // destructor moves them into the worker's job.
          lanes_.push_back(std::make_unique<Lane>(
              own, std::move(*staging),
              [slot](const qel_devwire::LaneRequest& request, std::span<const std::uint8_t> bytes) {
                return serve_lane(*slot, request, bytes);
              }));
          answer_with(Result{});
        });
  }

 private:
  /// Runs `op` on the device's worker and answers with its outcome.
  template <typename Context, typename Op>
  kj::Promise<void> answer(Context context, Op op) {
    // `op` must own what it uses, as it may still run after its request was cancelled. The device
    // cannot be null here: a slot whose rebuild failed stays busy, so nobody gets a DeviceImpl for
    // it.
    return slot_->worker
        .run<Result>(*state_->inbox,
                     [slot = slot_, op = std::move(op)]() mutable {
                       const std::unique_lock lock(slot->mutex);
                       return op(*slot->device);
                     })
        .then([context](Result result) mutable {
          qel_devwire::write_outcome(context.getResults().initOutcome(), result);
        });
  }

  /// Runs `op`, which reads one word, and answers with the word and its outcome.
  template <typename Context, typename Op, typename Set>
  kj::Promise<void> word(Context context, Op op, Set set) {
    // `set` stores the word because the result field's name differs between the callers. After an
    // error it is not called, and the outcome alone tells the client.
    return slot_->worker
        .run<std::expected<std::uint32_t, DriverError>>(
            *state_->inbox,
            [slot = slot_, op = std::move(op)]() mutable {
              const std::unique_lock lock(slot->mutex);
              return op(*slot->device);
            })
        .then([context, set](std::expected<std::uint32_t, DriverError> value) mutable {
          auto results = context.getResults();
          if (value) set(results, *value);
          qel_devwire::write_outcome(results.initOutcome(),
                                     value ? Result{} : Result(std::unexpected(value.error())));
        });
  }

  DeviceServer::State* state_;
  Slot* slot_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // touched on the event loop's thread only
};

/// The bootstrap capability of one connection.
class ServerImpl final : public schema::Devices::Server {
 public:
  ServerImpl(DeviceServer::State& state, Peer peer) : state_(&state), peer_(peer) {}

  // Answered on the event loop without any worker, so a device in the middle of a long operation
  // does not hold up the listing.
  kj::Promise<void> list(ListContext context) override {
    auto devices = context.getResults().initDevices(static_cast<unsigned>(state_->slots.size()));
    for (unsigned i = 0; i < devices.size(); ++i) state_->describe(*state_->slots[i], devices[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> open(OpenContext context) override {
    const std::uint32_t index = context.getParams().getDevice();
    auto results = context.getResults();
    // `create` guarantees at least one slot, so the size less one cannot wrap. With 4 devices,
    // index 4 is refused and the text names 0 to 3.
    if (index >= state_->slots.size()) {
      qel_devwire::write_outcome(results.initOutcome(),
                                 std::unexpected(DriverError::invalid(fmt::format(
                                     "device {}: the server has {} devices (0 to {})", index,
                                     state_->slots.size(), state_->slots.size() - 1))));
      return kj::READY_NOW;
    }
    Slot& slot = *state_->slots[index];
    bool expected = false;
    // Claims the slot in one atomic step, and refuses at once instead of waiting. A slot whose
    // client has just left is still busy until its rebuild ends, and the message may then name
    // process 0.
    if (!slot.busy.compare_exchange_strong(expected, true)) {
      qel_devwire::write_outcome(
          results.initOutcome(),
          std::unexpected(DriverError::invalid(
              fmt::format("device {} is busy: process {} holds it", index, slot.owner.load()))));
      return kj::READY_NOW;
    }
    slot.owner = peer_.pid;
    state_->log(fmt::format("client pid {} opened device {}", peer_.pid, index));
    // From here the capability's lifetime is the claim: when the client drops it or its connection
    // ends, ~DeviceImpl runs and frees the slot.
    results.setDevice(kj::heap<DeviceImpl>(*state_, slot));
    state_->describe(slot, results.initInfo());
    qel_devwire::write_outcome(results.initOutcome(), Result{});
    return kj::READY_NOW;
  }

 private:
  DeviceServer::State* state_;
  Peer peer_;
};

/// One client's connection: its stream, the RPC network and system over it.
struct Connection {
  // Members are built in declaration order, each on the one before: the network reads the stream
  // and the RPC system speaks through the network. They are destroyed in reverse, so nothing is
  // used after it has gone.
  Connection(kj::Own<kj::AsyncCapabilityStream> s, capnp::Capability::Client bootstrap)
      : stream(kj::mv(s)),
        network(*stream, qel_devwire::MAX_FDS_PER_MESSAGE, capnp::rpc::twoparty::Side::SERVER,
                qel_devwire::reader_options()),
        rpc(capnp::makeRpcServer(network, kj::mv(bootstrap))) {}

  kj::Own<kj::AsyncCapabilityStream> stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

}  // namespace

// Gives the same words the --handler option accepts; a value outside the enum also reads as
// "none".
std::string_view handler_name(HandlerKind kind) noexcept {
  switch (kind) {
    case HandlerKind::Echo: return "echo";
    case HandlerKind::Checksum: return "checksum";
    case HandlerKind::None: break;
  }
  return "none";
}

// Must run on the thread of `io`'s event loop, since it starts the inbox there.
std::expected<std::unique_ptr<DeviceServer>, DriverError> DeviceServer::create(
    kj::AsyncIoContext& io, const ServerConfig& config, LogSink log) {
  if (config.devices == 0 || config.devices > 1024) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} devices: a server offers 1 to 1024", config.devices)));
  }
  auto state = std::make_unique<State>();
  state->config = config;
  // An empty sink is replaced by one that does nothing, so the callers need not test it.
  state->log = log ? std::move(log) : [](std::string_view) {};
  state->inbox = std::make_unique<qel_devwire::Inbox>(io.unixEventPort);
  // Evaluated eagerly because nobody waits on this promise; KJ might otherwise not run its
  // continuations, and worker results would stay in the queue.
  state->serving_inbox = state->inbox->run().eagerlyEvaluate(nullptr);
  for (std::uint32_t i = 0; i < config.devices; ++i) {
    // One load thread per device: the server runs each device's requests one at a time.
    auto device = SimulatedDevice::create(config.tiles, config.memory, 1);
    // One device that cannot be built fails the whole server; the slots made so far go with
    // `state`.
    if (!device) return std::unexpected(device.error());
    auto slot = std::make_unique<Slot>();
    slot->index = i;
    slot->device = std::move(*device);
    state->slots.push_back(std::move(slot));
  }
  return std::unique_ptr<DeviceServer>(new DeviceServer(std::move(state)));
}

DeviceServer::DeviceServer(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// Destroying the state joins the workers, whose queued jobs still use it. Connections must be gone
// by now, as they point into it.
DeviceServer::~DeviceServer() = default;

const ServerConfig& DeviceServer::config() const noexcept { return state_->config; }

// The promise owns the connection: it ends when the client disconnects, and dropping it earlier
// closes the connection and frees the client's devices.
kj::Promise<void> DeviceServer::serve(kj::Own<kj::AsyncCapabilityStream> stream, Peer peer) {
  auto connection = kj::heap<Connection>(kj::mv(stream), kj::heap<ServerImpl>(*state_, peer));
  auto ended = connection->network.onDisconnect();
  // The connection must stay alive for as long as its own network is awaited. An error on it
  // counts as a normal end, so one broken client does not disturb the rest.
  return ended.attach(kj::mv(connection)).catch_([](kj::Exception&&) {});
}

}  // namespace qel_devserver
