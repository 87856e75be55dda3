// The simulated device as a Transport: checks what the device's shape
// decides, then hands each operation to the part that owns it (the tile's
// load stream, the configuration space, the command server).

#include <qel_simdevice/simulated_device.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <qel_driver/framing.hpp>

#include "detail/command_server.hpp"
#include "detail/config_space.hpp"
#include "detail/load_stream.hpp"

namespace qel_simdevice {

using qel_driver::Deadline;
using qel_driver::DriverError;

namespace {

// Both limits are inclusive: a device of MAX_TILES tiles passes and one more is refused. create()
// turns the error into its result, while the constructor aborts on it.
std::expected<void, DriverError> check_shape(std::uint32_t tiles, std::size_t memory) {
  if (tiles == 0 || tiles > MAX_TILES) {
    return std::unexpected(DriverError::invalid(
        fmt::format("a simulated device has 1 to {} tiles, not {}", MAX_TILES, tiles)));
  }
  if (memory == 0 || memory > MAX_TILE_MEMORY) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "a simulated tile has 1 to {} bytes of memory, not {}", MAX_TILE_MEMORY, memory)));
  }
  return {};
}

// A packet's cycles are whole: the cost model's rate divides the packet size.
static_assert(qel_driver::FRAME_SIZE % LOAD_BYTES_PER_CYCLE == 0);
// With 1024-byte packets at 32 bytes per cycle this is 32. Were the division not exact,
// cycle_counts() would lose the remainder on each packet, which the assertion above rules out.
constexpr std::uint64_t PACKET_CYCLES = qel_driver::FRAME_SIZE / LOAD_BYTES_PER_CYCLE;

}  // namespace

// ---------------------------------------------------------------------------
// The cost model

std::string_view step_name(Step step) noexcept {
  switch (step) {
    case Step::Load: return "load";
    case Step::Doorbell: return "doorbell";
    case Step::HostTransfer: return "host transfer";
  }
  // Reached only by a value that names no Step. The switch has no default, so a compiler can warn
  // when a new Step lacks a name.
  return "";
}

// Step values double as indexes into `cycles`, so they must run from 0 to STEP_COUNT - 1 without
// gaps. A kind that no step maps to sums to 0.
std::uint64_t TileCycleCount::of_kind(StepKind kind) const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t s = 0; s < STEP_COUNT; ++s) {
    if (step_kind(static_cast<Step>(s)) == kind) sum += cycles[s];
  }
  return sum;
}

// ---------------------------------------------------------------------------
// Construction and set-up

std::expected<std::unique_ptr<SimulatedDevice>, DriverError> SimulatedDevice::create(
    std::uint32_t tiles, std::size_t memory, std::size_t parallel_loads) {
  // The shape is checked before construction because the constructor aborts on a bad one; here the
  // caller gets an error to handle.
  if (auto shape = check_shape(tiles, memory); !shape) {
    return std::unexpected(std::move(shape.error()));
  }
  // Only a std::system_error becomes a DriverError; other exceptions, such as a failed allocation,
  // pass through to the caller.
  try {
    return std::make_unique<SimulatedDevice>(tiles, memory, parallel_loads);
  } catch (const std::system_error& error) {
    // The device thread did not start: the process may start no more threads.
    return std::unexpected(DriverError::io("start the device thread",
                                           qel_package::IoError::from_errno(error.code().value())));
  }
}

// A `parallel_loads` of 0 means one per hardware thread. hardware_concurrency() may itself return
// 0 when the number is unknown, so the result is raised to at least 1.
SimulatedDevice::SimulatedDevice(std::uint32_t tiles, std::size_t memory,
                                 std::size_t parallel_loads)
    : tile_count_(tiles),
      memory_(memory),
      parallel_loads_(parallel_loads != 0
                          ? parallel_loads
                          : std::max<std::size_t>(std::thread::hardware_concurrency(), 1)) {
  // Code may construct a device without going through create(), and a constructor has no error to
  // return, so a bad shape ends the process here.
  if (auto shape = check_shape(tiles, memory); !shape) {
    std::fprintf(stderr, "qel_simdevice: %s\n", shape.error().message().c_str());
    std::abort();
  }
  // A stream's position in the vector is its tile number, which the other methods rely on when
  // they index by tile. Each stream sits behind a pointer because its mutex cannot be moved. Tile
  // memory is not allocated yet: a stream does that when its first payload is accepted.
  streams_.reserve(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    streams_.push_back(std::make_unique<detail::LoadStream>(t, memory));
  }
  config_ = std::make_unique<detail::ConfigSpace>();
  server_ = std::make_unique<detail::CommandServer>(tiles);
}

// Defaulted here, where the detail headers make the owned parts complete types, as unique_ptr
// needs in order to delete them.
SimulatedDevice::~SimulatedDevice() = default;

void SimulatedDevice::set_handler(std::uint32_t command, CommandHandler handler) {
  server_->set_handler(command, std::move(handler));
}

// The sink is kept twice, here for the spans of send_packets() and in the server for its own
// events, so both must be set together.
void SimulatedDevice::set_events(qel_driver::EventSink* events) {
  events_ = events;
  server_->set_events(events);
}

void SimulatedDevice::set_startup_mark(std::uint32_t mark) { server_->set_startup_mark(mark); }

// Each stream is set on each call, with nullopt where the fault names another tile, so a call
// replaces the faults of the one before and `Faults{}` clears them. A packet fault for a tile the
// device lacks reaches no stream.
void SimulatedDevice::inject(Faults faults) {
  for (std::uint32_t t = 0; t < tile_count_; ++t) {
    streams_[t]->inject(faults.packet && faults.packet->tile == t ? faults.packet : std::nullopt);
  }
  server_->inject(faults);
}

void SimulatedDevice::raise_status(std::uint32_t tile, std::uint32_t status) {
  server_->raise_status(tile, status);
}

void SimulatedDevice::reach_mark(std::uint32_t mark) { server_->reach_mark(mark); }

// ---------------------------------------------------------------------------
// Inspection

std::span<const std::uint8_t> SimulatedDevice::tile_memory(std::uint32_t tile) const {
  // The span is empty for an unknown tile and for one that has accepted no payload. It points into
  // the stream's own buffer, which reset() frees, so do not keep it across a reset.
  return tile < tile_count_ ? streams_[tile]->memory() : std::span<const std::uint8_t>();
}

// Counts over all streams since the last reset, not just the current one. A refused call adds
// nothing, even for the packets ahead of the bad one.
std::uint64_t SimulatedDevice::packets_accepted(std::uint32_t tile) const {
  return tile < tile_count_ ? streams_[tile]->accepted_total() : 0;
}

std::vector<qel_package::DeviceConfigWrite> SimulatedDevice::config_writes() const {
  return config_->writes();
}

std::uint64_t SimulatedDevice::doorbells_served() const { return server_->doorbells_served(); }

// Load cycles are derived from the packets accepted, so 3 packets give 96 cycles. The entries must
// be sized and numbered before the server adds its steps to them. Streams are read one after
// another, each under its own lock, so counts taken during a load are no single snapshot.
CycleCounts SimulatedDevice::cycle_counts() const {
  CycleCounts counts;
  counts.tiles.resize(tile_count_);
  for (std::uint32_t t = 0; t < tile_count_; ++t) {
    counts.tiles[t].tile = t;
    counts.tiles[t].cycles[static_cast<std::size_t>(Step::Load)] =
        streams_[t]->accepted_total() * PACKET_CYCLES;
  }
  server_->add_cycles(counts.tiles);
  return counts;
}

// ---------------------------------------------------------------------------
// Transport

std::expected<void, DriverError> SimulatedDevice::check_tile(std::uint32_t tile) const {
  if (tile >= tile_count_) {
    return std::unexpected(
        DriverError::invalid(fmt::format("no tile {} on a device of {} tiles", tile, tile_count_)));
  }
  return {};
}

std::expected<void, DriverError> SimulatedDevice::reset(Deadline deadline) {
  // The command server goes first: it waits for a handler still running.
  if (auto reset = server_->reset(deadline); !reset) return reset;
  // Reached only once the server has reset. If that fails, for instance at the deadline, tile
  // memory and configuration stay as they were. A claimed session is left claimed.
  for (const auto& stream : streams_) stream->reset();
  config_->reset();
  return {};
}

// False before the first image has loaded, and again while a later stream is under way.
std::expected<bool, DriverError> SimulatedDevice::load_complete(std::uint32_t tile) {
  if (auto known = check_tile(tile); !known) return std::unexpected(std::move(known.error()));
  return streams_[tile]->complete();
}

std::expected<void, DriverError> SimulatedDevice::claim_session() {
  // The exchange tests and sets in one step, so of two callers at once only one sees false. A
  // refused claim leaves the flag set for its holder.
  if (session_.exchange(true)) {
    return std::unexpected(
        DriverError::invalid("the device has a host session already; one session at a time"));
  }
  return {};
}

// Clears the flag whoever calls, so only the caller whose claim succeeded may release.
void SimulatedDevice::release_session() noexcept { session_.store(false); }

std::expected<void, DriverError> SimulatedDevice::send_packets(
    std::uint32_t tile, std::span<const std::uint8_t> packets, Deadline /*deadline*/) {
  // Packets land in the caller's thread without waiting on the device
  // thread, so there is nothing to give up on.
  if (auto known = check_tile(tile); !known) return known;
  // Opened after the tile check, so a call for an unknown tile leaves no span.
  qel_driver::ScopedSpan span(qel_driver::Events(events_),
                              {.kind = qel_driver::SpanKind::DeviceStream, .id = tile});
  return span.check(streams_[tile]->receive(packets));
}

std::expected<void, DriverError> SimulatedDevice::write_config(std::uint32_t offset,
                                                               std::uint32_t value) {
  config_->write(offset, value);
  return {};
}

std::expected<std::uint32_t, DriverError> SimulatedDevice::read_config(std::uint32_t offset) {
  return config_->read(offset);
}

std::expected<std::uint32_t, DriverError> SimulatedDevice::read_status(std::uint32_t tile) {
  if (auto known = check_tile(tile); !known) return std::unexpected(std::move(known.error()));
  return server_->status(tile);
}

std::expected<void, DriverError> SimulatedDevice::expose_pages(
    std::span<const qel_driver::HostPageView> pages, Deadline deadline) {
  return server_->expose_pages(pages, deadline);
}

std::expected<void, DriverError> SimulatedDevice::set_command_location(std::uint32_t page,
                                                                       std::uint64_t offset) {
  return server_->set_command_location(page, offset);
}

// Each tile is checked before the server hears of the start, so a refusal leaves the server as it
// was. A tile that received nothing is no error; it just does not run, as long as some other tile
// is loaded.
std::expected<void, DriverError> SimulatedDevice::start(std::uint32_t /*command*/) {
  std::vector<std::uint8_t> running(tile_count_, 0);
  for (std::uint32_t t = 0; t < tile_count_; ++t) {
    const auto state = streams_[t]->state();
    // `unfinished` counts packets that arrived, dropped ones included. It is 0 between streams,
    // because a final packet sets it back.
    if (state.unfinished != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("tile {}: load stream stopped after {} packets, without its final packet", t,
                      state.unfinished)));
    }
    running[t] = state.loaded ? 1 : 0;
  }
  if (std::find(running.begin(), running.end(), std::uint8_t{1}) == running.end()) {
    return std::unexpected(DriverError::invalid("no tile holds a loaded program"));
  }
  server_->start(std::move(running));
  return {};
}

std::expected<void, DriverError> SimulatedDevice::ring_doorbell(Deadline deadline) {
  return server_->ring_doorbell(deadline);
}

std::expected<void, DriverError> SimulatedDevice::wait_mark(std::uint32_t mark, Deadline deadline) {
  return server_->wait_mark(mark, deadline);
}

}  // namespace qel_simdevice
