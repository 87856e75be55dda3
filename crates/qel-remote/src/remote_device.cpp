/*
 * Implements a driver transport whose device lives in a server process reached over a Unix socket.
 * Connecting opens the device over an RPC link, then opens lanes, each a socket with staging
 * memory shared with the server. Control operations run as RPC requests on the link's loop thread
 * while the caller blocks; load packets, load queries and doorbells take the lanes. Host memory is
 * made of memfds whose descriptors are kept by address, so a nonempty page must be allocated here
 * before it can be exposed. Per-tile stream states let load queries be answered without a round
 * trip.
 */
#include <qel_remote/remote_device.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <kj/io.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <qel_devserver/wire.hpp>
#include <qel_driver/host_session.hpp>
#include <thread>

#include "lanes.hpp"
#include "link.hpp"

namespace qel_remote {
namespace {

using qel_driver::Deadline;
using qel_driver::DriverError;
using qel_driver::HostPageView;
using Result = std::expected<void, DriverError>;
namespace schema = qel_devwire::schema;

/// Carries one memfd descriptor to the server: the capability's attached fd.
class MemoryFd final : public schema::Memory::Server {
 public:
  // The capability owns the descriptor and closes it when its last reference goes, so a caller
  // hands over one it no longer needs.
  explicit MemoryFd(kj::AutoCloseFd fd) : fd_(kj::mv(fd)) {}
  // Cap'n Proto asks for the descriptor when the capability is sent and passes it along with the
  // message; ownership stays here.
  kj::Maybe<int> getFd() override { return fd_.get(); }

 private:
  kj::AutoCloseFd fd_;
};

/// Carries one end of a lane's socket pair to the server.
class SocketFd final : public schema::Socket::Server {
 public:
  // Takes over the server's end of the pair. A copy left open in this process would keep the pair
  // connected after the server closed its own.
  explicit SocketFd(kj::AutoCloseFd fd) : fd_(kj::mv(fd)) {}
  kj::Maybe<int> getFd() override { return fd_.get(); }

 private:
  kj::AutoCloseFd fd_;
};

/// How many lanes a transport opens: two per processor, within the server's
/// limit. A lane's caller waits while the server copies its packets, so two
/// keep every processor busy: one lane's packets are framed while another's land.
std::size_t lane_count() {
  // hardware_concurrency may return 0 when the count is unknown; the lower bound then still gives
  // one lane. With 8 processors the wish is 16 lanes, cut to MAX_LANES if that is smaller.
  return std::clamp<std::size_t>(2 * std::size_t{std::thread::hardware_concurrency()}, 1,
                                 qel_devwire::MAX_LANES);
}

/// The memfds this transport handed out, by the address of their mapping.
struct Registry {
  // The descriptor stays open as long as the mapping, since expose_pages duplicates it. The size
  // is the one asked for, not rounded to pages, and expose_pages compares with it.
  struct Entry {
    int fd;
    std::uint64_t size;
  };
  // Guards entries. A release runs on whichever thread drops the last reference to an allocation,
  // possibly during an allocation or expose_pages on another.
  std::mutex mutex;
  std::map<const std::uint8_t*, Entry> entries;
};

// Both list_devices and connect build their listings here, so an opened device is described by the
// same fields as a listed one.
DeviceListing read_listing(schema::DeviceInfo::Reader info) {
  return DeviceListing{.index = info.getIndex(),
                       .tiles = info.getTiles(),
                       .memory = info.getMemory(),
                       .busy = info.getBusy(),
                       .owner_pid = info.getOwnerPid(),
                       .handler = info.getHandler()};
}

// Fills a list element already laid out in the message. The builder is a view, so passing it by
// value still writes into the request.
void write_slice(schema::Slice::Builder out, const qel_package::HostSlice& slice) {
  out.setPage(slice.page);
  out.setPageOffset(slice.page_offset);
  out.setFileOffset(slice.file_offset);
  out.setSize(slice.size);
}

/// How long calls without a deadline of their own may take.
Deadline short_deadline() { return qel_driver::default_deadline(); }

}  // namespace

// What a connected device keeps between calls. It is filled step by step in connect, so a failure
// midway just destroys what exists so far.
struct RemoteDevice::Impl {
  std::unique_ptr<Link> link;
  LanePool lanes;  // after the link: closed before the connection
  // Per tile, whether its stream was complete after its last packets (the
  // reply to each send says so): COMPLETE, INCOMPLETE, or UNKNOWN after a
  // reset or a failed send. Only this client reaches the device.
  enum : std::uint8_t { UNKNOWN, COMPLETE, INCOMPLETE };
  // One slot per tile, allocated once the tile count is known. The slots are atomic because loads
  // may run on several threads, each over a lane of its own.
  std::unique_ptr<std::atomic<std::uint8_t>[]> streams;

  // Needs both listing and streams in place, since it walks listing.tiles slots.
  void forget_streams() noexcept {
    for (std::uint32_t t = 0; t < listing.tiles; ++t) streams[t] = UNKNOWN;
  }
  DeviceListing listing;
  // Shared with the deleter of each mapped allocation, so memory that outlives the RemoteDevice
  // can still take itself off the list.
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::vector<std::shared_ptr<const void>> exposed;  // owners of the pages the server may reach

  /// Sends the request `build` prepares and reads its outcome and, on
  /// success, the value `get` takes from the response.
  template <typename T, typename Build, typename Get>
  std::expected<T, DriverError> value(const char* what, Build build, Get get) {
    // Both functions are copied into the work: it runs on the loop thread, and the response
    // callback runs later still, when the work itself has returned.
    return link->call<T>(what, short_deadline(), [build, get](LoopState& state) {
      auto request = build(state.device);
      return request.send().then([get](auto response) -> std::expected<T, DriverError> {
        // A refusal by the server arrives as an ordinary response with an error outcome, so get
        // runs only once the outcome says success. A broken connection takes the other way, as an
        // exception that Link::call turns into an error.
        if (auto outcome = qel_devwire::read_outcome(response.getOutcome()); !outcome) {
          return std::unexpected(outcome.error());
        }
        return get(response);
      });
    });
  }

  /// Sends the request `build` prepares on the device and reads its outcome.
  template <typename Build>
  Result simple(const char* what, Deadline deadline, Build build) {
    // read_outcome yields the very type the call returns, so a refusal, a timeout and a lost
    // connection reach the caller in one form.
    return link->call<void>(what, deadline, [build](LoopState& state) {
      auto request = build(state.device);
      return request.send().then(
          [](auto response) { return qel_devwire::read_outcome(response.getOutcome()); });
    });
  }
};

// Splits the text into a socket path and a device number: unix:/tmp/x.sock#3 gives /tmp/x.sock and
// 3. Without a # the number keeps the default of DeviceAddress.
std::expected<DeviceAddress, DriverError> parse_address(std::string_view text) {
  constexpr std::string_view scheme = "unix:";
  if (!text.starts_with(scheme) || text.size() == scheme.size()) {
    return std::unexpected(DriverError::invalid(
        fmt::format("device address \"{}\": expected unix:PATH or unix:PATH#N", text)));
  }
  text.remove_prefix(scheme.size());
  DeviceAddress address;
  // The last # counts, so a path may hold others if a number follows: unix:/a#b#2 names the socket
  // /a#b and device 2, while unix:/a#b is refused because b is no number.
  const auto hash = text.rfind('#');
  if (hash != std::string_view::npos) {
    const auto number = text.substr(hash + 1);
    const auto parsed =
        std::from_chars(number.data(), number.data() + number.size(), address.device);
    // from_chars stops at the first character that is no digit, so the end pointer is checked too:
    // 1a parses as 1 with the a left over. A number too large for the field shows in ec.
    if (number.empty() || parsed.ec != std::errc{} || parsed.ptr != number.data() + number.size()) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "device address \"unix:{}\": \"{}\" after # is not a device number", text, number)));
    }
    text = text.substr(0, hash);
  }
  // Reached by unix:#1, where the text after the scheme is not empty but the path before the # is.
  if (text.empty()) {
    return std::unexpected(DriverError::invalid("device address \"unix:\" names no socket"));
  }
  address.socket = std::string(text);
  return address;
}

// Uses a connection of its own that closes on return. It opens no device, so devices held by other
// clients are listed too.
std::expected<std::vector<DeviceListing>, DriverError> list_devices(const std::string& socket,
                                                                    Deadline deadline) {
  auto link = Link::open(socket);
  if (!link) return std::unexpected(link.error());
  using Listings = std::vector<DeviceListing>;
  return (*link)->call<Listings>("listing the devices", deadline, [](LoopState& state) {
    return state.server.listRequest().send().then([](auto response) {
      Listings out;
      for (const auto info : response.getDevices()) out.push_back(read_listing(info));
      return std::expected<Listings, DriverError>(std::move(out));
    });
  });
}

// Opens the link, then the device, then the lanes. One deadline covers all the calls made over the
// link, not a fresh time for each. A failure returns early, and dropping the link gives the device
// back.
std::expected<std::unique_ptr<RemoteDevice>, DriverError> RemoteDevice::connect(
    const std::string& socket, std::uint32_t device, Deadline deadline) {
  auto link = Link::open(socket);
  if (!link) return std::unexpected(link.error());
  auto opened =
      (*link)->call<DeviceListing>("opening the device", deadline, [device](LoopState& state) {
        auto request = state.server.openRequest();
        request.setDevice(device);
        return request.send().then(
            [&state](auto response) -> std::expected<DeviceListing, DriverError> {
              if (auto outcome = qel_devwire::read_outcome(response.getOutcome()); !outcome) {
                return std::unexpected(outcome.error());
              }
              // The capability stays in the loop thread's state, where later calls find it as
              // state.device. It belongs to that thread's event loop and must not be used from the
              // caller's.
              state.device = response.getDevice();
              return read_listing(response.getInfo());
            });
      });
  if (!opened) return std::unexpected(opened.error());
  // Refused here, so that a connected device has at least tile 0.
  if (opened->tiles == 0) {
    return std::unexpected(
        DriverError::invalid("the device server offered a device without tiles"));
  }
  auto impl = std::make_unique<Impl>();
  impl->link = std::move(*link);
  impl->listing = std::move(*opened);
  impl->streams = std::make_unique<std::atomic<std::uint8_t>[]>(impl->listing.tiles);
  impl->forget_streams();
  // Lanes are opened one after another, and each joins the pool only once the server has accepted
  // it.
  for (std::size_t i = 0; i < lane_count(); ++i) {
    auto lane = make_lane(qel_devwire::LANE_STAGING_BYTES);
    if (!lane) return std::unexpected(lane.error());
    // From here these two owners close the descriptors on every way out of the loop body, unless
    // they have moved into the capabilities below. lane->end has no such owner until the pool
    // takes it, so the failure path closes it by hand.
    kj::AutoCloseFd socket_end(lane->server_socket);
    kj::AutoCloseFd staging(lane->staging_fd);
    auto opened_lane = impl->link->call<void>("opening a lane", deadline, [&](LoopState& state) {
      auto request = state.device.openLaneRequest();
      // The owners are captured by reference and moved from on the loop thread. That holds because
      // call does not return before this work has run.
      request.setSocket(kj::heap<SocketFd>(kj::mv(socket_end)));
      request.setStaging(kj::heap<MemoryFd>(kj::mv(staging)));
      request.setStagingSize(qel_devwire::LANE_STAGING_BYTES);
      return request.send().then(
          [](auto response) { return qel_devwire::read_outcome(response.getOutcome()); });
    });
    if (!opened_lane) {
      LanePool::close(lane->end);
      return std::unexpected(opened_lane.error());
    }
    impl->lanes.add(lane->end);
  }
  return std::unique_ptr<RemoteDevice>(new RemoteDevice(std::move(impl)));
}

std::expected<std::unique_ptr<RemoteDevice>, DriverError> RemoteDevice::connect(
    std::string_view address, Deadline deadline) {
  auto parsed = parse_address(address);
  if (!parsed) return std::unexpected(parsed.error());
  return connect(parsed->socket, parsed->device, deadline);
}

RemoteDevice::RemoteDevice(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

// The link goes first: its thread drops the device capability, which frees
// the device (and ends its lanes on the server).
RemoteDevice::~RemoteDevice() { impl_->link.reset(); }

// A lane's caller waits for its reply, so the number of lanes is the number of loads that can be
// under way at once.
std::size_t RemoteDevice::parallel_loads() const noexcept { return impl_->lanes.size(); }

const DeviceListing& RemoteDevice::listing() const noexcept { return impl_->listing; }

std::uint32_t RemoteDevice::tile_count() const noexcept { return impl_->listing.tiles; }

// The tiles all have the same memory size. A tile out of range gives 0, not an error.
std::uint64_t RemoteDevice::tile_memory_size(std::uint32_t tile) const noexcept {
  return tile < impl_->listing.tiles ? impl_->listing.memory : 0;
}

// The exchange is read on the loop thread through a reference, which holds because simple returns
// only after the request has been built.
Result RemoteDevice::set_programs(const qel_package::HostExchange& exchange) {
  return impl_->simple("declaring the tile programs", short_deadline(), [&exchange](auto& device) {
    auto request = device.setProgramsRequest();
    request.setStartupMark(exchange.startup_mark);
    // A Cap'n Proto list gets its length when it is initialised and cannot grow, so each one is
    // sized from its vector first and then filled by index.
    auto calls = request.initCalls(static_cast<unsigned>(exchange.calls.size()));
    for (unsigned i = 0; i < calls.size(); ++i) {
      const auto& call = exchange.calls[i];
      calls[i].setCommand(call.command);
      auto inputs = calls[i].initInputs(static_cast<unsigned>(call.inputs.size()));
      for (unsigned k = 0; k < inputs.size(); ++k) write_slice(inputs[k], call.inputs[k]);
      auto outputs = calls[i].initOutputs(static_cast<unsigned>(call.outputs.size()));
      for (unsigned k = 0; k < outputs.size(); ++k) write_slice(outputs[k], call.outputs[k]);
    }
    return request;
  });
}

Result RemoteDevice::reset(Deadline deadline) {
  // Forgotten before the request goes out, so a reset that fails or times out leaves no stale
  // state for load_complete to answer from.
  impl_->forget_streams();
  return impl_->simple("reset", deadline, [deadline](auto& device) {
    auto request = device.resetRequest();
    // The server gets the time left as a duration, taken when the request is built; Link::call
    // keeps the same deadline on this side.
    request.setTimeoutNs(qel_devwire::remaining_ns(deadline));
    return request;
  });
}

// Each piece waits for its reply before the next one leaves, so the pieces arrive in order. The
// first failure ends the loop, and the pieces before it have then been answered already.
Result RemoteDevice::send_packets(std::uint32_t tile, std::span<const std::uint8_t> packets,
                                  Deadline deadline) {
  // Long streams go in parts of a lane's staging (a stream may span calls),
  // each a whole number of packets.
  constexpr std::size_t part = qel_devwire::LANE_STAGING_BYTES;
  std::size_t at = 0;
  // The body runs at least once, so an empty span still makes one call and records the state of
  // the stream.
  do {
    // With a part of P bytes, a stream of 2P + 100 bytes goes as P, P and 100.
    const auto piece = packets.subspan(at, std::min(part, packets.size() - at));
    const qel_devwire::LaneRequest request{
        .op = static_cast<std::uint32_t>(qel_devwire::LaneOp::SendPackets),
        .sequence = 0,
        .tile = tile,
        .reserved = 0,
        .timeout_ns = qel_devwire::remaining_ns(deadline),
        .length = 0};
    auto sent = impl_->lanes.call("sending load packets", request, piece, deadline);
    // A tile out of range still goes out on the lane; this check only keeps the index within
    // streams.
    if (tile < impl_->listing.tiles) {
      // A nonzero reply means the stream is complete after this piece. After a failure the device
      // may or may not have taken the piece, so the state becomes UNKNOWN and load_complete asks
      // the server.
      impl_->streams[tile] = !sent ? Impl::UNKNOWN : *sent != 0 ? Impl::COMPLETE : Impl::INCOMPLETE;
    }
    if (!sent) return std::unexpected(sent.error());
    at += piece.size();
  } while (at < packets.size());
  return {};
}

// Answers from the state the last send left, if there is one, and otherwise asks over a lane. The
// server's answer is not stored, so further queries ask again until a send sets the state.
std::expected<bool, DriverError> RemoteDevice::load_complete(std::uint32_t tile) {
  if (tile < impl_->listing.tiles) {
    const auto known = impl_->streams[tile].load();
    if (known != Impl::UNKNOWN) return known == Impl::COMPLETE;
  }
  const qel_devwire::LaneRequest request{
      .op = static_cast<std::uint32_t>(qel_devwire::LaneOp::LoadComplete),
      .sequence = 0,
      .tile = tile,
      .reserved = 0,
      .timeout_ns = 0,
      .length = 0};
  auto complete =
      impl_->lanes.call("asking whether a load completed", request, {}, short_deadline());
  if (!complete) return std::unexpected(complete.error());
  return *complete != 0;
}

Result RemoteDevice::write_config(std::uint32_t offset, std::uint32_t value) {
  return impl_->simple("writing the configuration", short_deadline(), [=](auto& device) {
    auto request = device.writeConfigRequest();
    request.setOffset(offset);
    request.setValue(value);
    return request;
  });
}

std::expected<std::uint32_t, DriverError> RemoteDevice::read_config(std::uint32_t offset) {
  return impl_->value<std::uint32_t>(
      "reading the configuration",
      [offset](auto& device) {
        auto request = device.readConfigRequest();
        request.setOffset(offset);
        return request;
      },
      [](auto& response) { return response.getValue(); });
}

std::expected<std::uint32_t, DriverError> RemoteDevice::read_status(std::uint32_t tile) {
  return impl_->value<std::uint32_t>(
      "reading a tile's status",
      [tile](auto& device) {
        auto request = device.readStatusRequest();
        request.setTile(tile);
        return request;
      },
      [](auto& response) { return response.getStatus(); });
}

Result RemoteDevice::claim_session() {
  return impl_->simple("claiming the device for a session", short_deadline(),
                       [](auto& device) { return device.claimSessionRequest(); });
}

// An error has nowhere to go, as the method returns nothing and is noexcept, so it is dropped. The
// short deadline bounds how long a silent server can hold the caller.
void RemoteDevice::release_session() noexcept {
  (void)impl_->link->call<void>("releasing the session", short_deadline(), [](LoopState& state) {
    return state.device.releaseSessionRequest().send().then([](auto) { return Result{}; });
  });
}

// Makes memory that both processes can map: a memfd mapped shared here, with its descriptor
// recorded for expose_pages. The returned pointer owns the mapping and the descriptor together.
std::expected<std::shared_ptr<std::uint8_t>, DriverError> RemoteDevice::allocate_host_memory(
    std::uint64_t size) {
  if (size == 0) {
    // A valid empty allocation: nothing is shared, so nothing travels.
    return std::shared_ptr<std::uint8_t>(new std::uint8_t[1]{},
                                         std::default_delete<std::uint8_t[]>());
  }
  const auto fail = [](std::string_view, int error) {
    return std::unexpected(
        DriverError::io("allocating shared host memory", qel_package::IoError::from_errno(error)));
  };
  // Refused before any descriptor exists, and reported as a failed allocation would be. The bound
  // also keeps the size within off_t for ftruncate.
  if (size > qel_driver::MAX_HOST_PAGE_SIZE) return fail("", ENOMEM);
  // Sealing must be allowed at creation, or F_ADD_SEALS below would fail.
  const int fd = ::memfd_create("qel-host-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail("", errno);
  // The size comes first, because the seals then forbid changing it. Afterwards neither process
  // can shrink the memfd under the other's mapping, where touching a lost page would raise SIGBUS.
  // F_SEAL_SEAL fixes the set of seals itself.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    // close may overwrite errno, so the cause is kept first.
    const int saved = errno;
    ::close(fd);
    return fail("", saved);
  }
  // Populated now, as a driver pins host memory: the session's calls then
  // find every page in place.
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) {
    const int saved = errno;
    ::close(fd);
    return fail("", saved);
  }
  auto* bytes = static_cast<std::uint8_t*>(mapped);
  std::shared_ptr<Registry> registry = impl_->registry;
  {
    const std::lock_guard lock(registry->mutex);
    // Keyed by the start of the mapping, so a page is found only by the exact pointer handed out
    // here.
    registry->entries[bytes] = Registry::Entry{.fd = fd, .size = size};
  }
  return std::shared_ptr<std::uint8_t>(bytes, [registry, fd, size](std::uint8_t* p) {
    {
      // The entry goes before munmap. Once unmapped, the address can be given to an allocation on
      // another thread, and a late erase would remove that one's entry.
      const std::lock_guard lock(registry->mutex);
      registry->entries.erase(p);
    }
    ::munmap(p, size);
    ::close(fd);
  });
}

// Checks all pages and duplicates their descriptors first, then sends them in one request, so a
// page that fails the check means nothing is sent.
Result RemoteDevice::expose_pages(std::span<const HostPageView> pages, Deadline deadline) {
  // The descriptors, duplicated so that each travels on its own.
  std::vector<kj::AutoCloseFd> fds;
  fds.reserve(pages.size());
  {
    const std::lock_guard lock(impl_->registry->mutex);
    for (const auto& page : pages) {
      // An empty page has no entry to look up. The empty owner keeps the two lists in step, so
      // fds[i] still belongs to pages[i].
      if (page.bytes.empty()) {
        fds.emplace_back();
        continue;
      }
      const auto found = impl_->registry->entries.find(page.bytes.data());
      // Start and size must both match, as the server receives the whole memfd. Of an allocation
      // of 8192 bytes, neither a view of the first 4096 nor one of the second half is accepted.
      if (found == impl_->registry->entries.end() || found->second.size != page.bytes.size()) {
        return std::unexpected(DriverError::invalid(fmt::format(
            "host page {}: not a whole allocation of this transport's allocate_host_memory, "
            "so the device server cannot reach it",
            page.index)));
      }
      // Duplicated under the lock: a release must take the same lock before it closes the
      // descriptor, so it cannot do so between the lookup and the copy.
      const int copy = ::fcntl(found->second.fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        return std::unexpected(
            DriverError::io("passing a host page", qel_package::IoError::from_errno(errno)));
      }
      fds.emplace_back(copy);
    }
  }
  auto exposed = impl_->link->call<void>(
      "exposing the host pages", deadline, [&pages, &fds, deadline](LoopState& state) {
        auto request = state.device.exposePagesRequest();
        request.setTimeoutNs(qel_devwire::remaining_ns(deadline));
        auto list = request.initPages(static_cast<unsigned>(pages.size()));
        for (unsigned i = 0; i < list.size(); ++i) {
          list[i].setIndex(pages[i].index);
          list[i].setSize(pages[i].bytes.size());
          // An empty page travels with size 0 and no capability.
          if (fds[i].get() >= 0) list[i].setMemory(kj::heap<MemoryFd>(kj::mv(fds[i])));
        }
        return request.send().then(
            [](auto response) { return qel_devwire::read_outcome(response.getOutcome()); });
      });
  if (exposed) {
    // Swapped only after success: the owners of the former pages are let go and the new ones held,
    // so an exposed page stays mapped even if the caller drops its own reference.
    impl_->exposed.clear();
    for (const auto& page : pages) impl_->exposed.push_back(page.owner);
  }
  return exposed;
}

Result RemoteDevice::set_command_location(std::uint32_t page, std::uint64_t offset) {
  return impl_->simple("setting the command location", short_deadline(), [=](auto& device) {
    auto request = device.setCommandLocationRequest();
    request.setPage(page);
    request.setOffset(offset);
    return request;
  });
}

Result RemoteDevice::start(std::uint32_t command) {
  return impl_->simple("starting the tiles", short_deadline(), [=](auto& device) {
    auto request = device.startRequest();
    request.setCommand(command);
    return request;
  });
}

// Goes over a lane and returns once the server has replied or the call has failed. The value of
// the reply is not used.
Result RemoteDevice::ring_doorbell(Deadline deadline) {
  const qel_devwire::LaneRequest request{
      .op = static_cast<std::uint32_t>(qel_devwire::LaneOp::Doorbell),
      .sequence = 0,
      .tile = 0,
      .reserved = 0,
      .timeout_ns = qel_devwire::remaining_ns(deadline),
      .length = 0};
  auto rung = impl_->lanes.call("the doorbell", request, {}, deadline);
  if (!rung) return std::unexpected(rung.error());
  return {};
}

// The time left goes to the server, and the link waits to the same deadline, so the call ends by
// then even if the server does not answer.
Result RemoteDevice::wait_mark(std::uint32_t mark, Deadline deadline) {
  return impl_->simple("waiting for a mark", deadline, [=](auto& device) {
    auto request = device.waitMarkRequest();
    request.setMark(mark);
    request.setTimeoutNs(qel_devwire::remaining_ns(deadline));
    return request;
  });
}

}  // namespace qel_remote
