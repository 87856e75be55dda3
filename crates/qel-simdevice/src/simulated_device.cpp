#include <qel_simdevice/simulated_device.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include <qel_driver/framing.hpp>

namespace qel_simdevice {

using qel_driver::Deadline;
using qel_driver::DriverError;
using qel_driver::FRAME_FINAL_FLAG;
using qel_driver::FRAME_HEADER_SIZE;
using qel_driver::FRAME_PAYLOAD_SIZE;
using qel_driver::FRAME_SIZE;
using qel_driver::FRAME_TRAILER_SIZE;

namespace {

/// Bytes of the command word at the command location.
constexpr std::size_t COMMAND_WORD_SIZE = 4;

struct FreeDeleter {
  void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
};

std::uint32_t le32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void put_le32(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::span<std::uint8_t> find_view(std::span<const qel_driver::HostPageView> pages,
                                  std::uint32_t index) noexcept {
  for (const auto& page : pages) {
    if (page.index == index) return page.bytes;
  }
  return {};
}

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

}  // namespace

// The load state of one tile. A stream is the packets of one image: it
// starts at packet index 0 and ends with the packet that carries the final
// flag; the next packet starts a new stream.
struct SimulatedDevice::Tile {
  mutable std::mutex mutex;
  std::unique_ptr<std::uint8_t, FreeDeleter> memory;  // memory_ bytes once a payload arrived
  std::uint64_t arrived = 0;   // packets of the current stream that arrived, dropped ones too
  std::uint64_t accepted = 0;  // packets of the current stream accepted: the next index
  std::uint64_t total = 0;     // packets accepted since the last reset
  bool loaded = false;         // a stream ended with its final packet since the last reset
};

// ---------------------------------------------------------------------------
// Command context and handlers

std::span<std::uint8_t> CommandContext::page(std::uint32_t index) const noexcept {
  return find_view(pages_, index);
}

std::span<std::uint8_t> CommandContext::slice(const qel_package::HostSlice& slice) const noexcept {
  const auto bytes = page(slice.page);
  if (slice.page_offset > bytes.size() || bytes.size() - slice.page_offset < slice.size) return {};
  return bytes.subspan(static_cast<std::size_t>(slice.page_offset),
                       static_cast<std::size_t>(slice.size));
}

void CommandContext::raise_status(std::uint32_t tile, std::uint32_t status) {
  device_->raise_status(tile, status);
}

void CommandContext::reach_mark(std::uint32_t mark) { device_->reach_mark(mark); }

CommandHandler echo_handler(const qel_package::HostCall& call) {
  return [inputs = call.inputs, outputs = call.outputs](CommandContext& context) {
    const std::size_t pairs = std::min(inputs.size(), outputs.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const auto from = context.slice(inputs[i]);
      const auto to = context.slice(outputs[i]);
      const std::size_t size = std::min(from.size(), to.size());
      // A call that reuses storage may echo a slice onto itself or a neighbour.
      if (size != 0) std::memmove(to.data(), from.data(), size);
    }
  };
}

CommandHandler checksum_handler(const qel_package::HostCall& call) {
  return [inputs = call.inputs, outputs = call.outputs](CommandContext& context) {
    std::uint64_t sum = 0;
    for (const auto& slice : inputs) {
      for (const std::uint8_t byte : context.slice(slice)) sum += byte;
    }
    if (outputs.empty()) return;
    const auto to = context.slice(outputs.front());
    for (std::size_t i = 0; i < to.size() && i < 8; ++i) {
      to[i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
  };
}

// ---------------------------------------------------------------------------
// Construction and set-up

std::expected<std::unique_ptr<SimulatedDevice>, DriverError> SimulatedDevice::create(
    std::uint32_t tiles, std::size_t memory, std::size_t parallel_loads) {
  if (auto shape = check_shape(tiles, memory); !shape) {
    return std::unexpected(std::move(shape.error()));
  }
  try {
    return std::make_unique<SimulatedDevice>(tiles, memory, parallel_loads);
  } catch (const std::system_error& error) {
    // The device thread did not start: the process may start no more threads.
    return std::unexpected(DriverError::io("start the device thread",
                                           qel_package::IoError::from_errno(error.code().value())));
  }
}

SimulatedDevice::SimulatedDevice(std::uint32_t tiles, std::size_t memory,
                                 std::size_t parallel_loads)
    : tile_count_(tiles),
      memory_(memory),
      parallel_loads_(parallel_loads != 0
                          ? parallel_loads
                          : std::max<std::size_t>(std::thread::hardware_concurrency(), 1)) {
  if (auto shape = check_shape(tiles, memory); !shape) {
    std::fprintf(stderr, "qel_simdevice: %s\n", shape.error().message().c_str());
    std::abort();
  }
  tiles_ = std::make_unique<Tile[]>(tiles);
  status_.assign(tiles, 0);
  running_.assign(tiles, 0);
  server_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
}

SimulatedDevice::~SimulatedDevice() = default;

void SimulatedDevice::set_handler(std::uint32_t command, CommandHandler handler) {
  const std::lock_guard lock(mutex_);
  handlers_[command] = std::move(handler);
}

void SimulatedDevice::set_startup_mark(std::uint32_t mark) {
  const std::lock_guard lock(mutex_);
  startup_mark_ = mark;
}

void SimulatedDevice::inject(Faults faults) {
  const std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

void SimulatedDevice::raise_status(std::uint32_t tile, std::uint32_t status) {
  const std::lock_guard lock(mutex_);
  raise_locked(tile, status);
}

void SimulatedDevice::reach_mark(std::uint32_t mark) {
  const std::lock_guard lock(mutex_);
  reach_locked(mark);
}

void SimulatedDevice::raise_locked(std::uint32_t tile, std::uint32_t status) {
  if (tile < tile_count_) status_[tile] = status;
}

void SimulatedDevice::reach_locked(std::uint32_t mark) {
  if (faults_.never_reach_marks) return;
  if (std::find(marks_.begin(), marks_.end(), mark) == marks_.end()) marks_.push_back(mark);
  changed_.notify_all();
}

std::uint32_t SimulatedDevice::first_running_tile_locked() const {
  const auto running = std::find(running_.begin(), running_.end(), std::uint8_t{1});
  return running == running_.end() ? 0 : static_cast<std::uint32_t>(running - running_.begin());
}

// ---------------------------------------------------------------------------
// Inspection

std::span<const std::uint8_t> SimulatedDevice::tile_memory(std::uint32_t tile) const {
  if (tile >= tile_count_) return {};
  const std::lock_guard lock(tiles_[tile].mutex);
  const auto& memory = tiles_[tile].memory;
  return memory ? std::span<const std::uint8_t>(memory.get(), memory_)
                : std::span<const std::uint8_t>();
}

std::uint64_t SimulatedDevice::packets_accepted(std::uint32_t tile) const {
  if (tile >= tile_count_) return 0;
  const std::lock_guard lock(tiles_[tile].mutex);
  return tiles_[tile].total;
}

std::vector<qel_package::DeviceConfigWrite> SimulatedDevice::config_writes() const {
  const std::lock_guard lock(mutex_);
  return config_log_;
}

std::uint64_t SimulatedDevice::doorbells_served() const {
  const std::lock_guard lock(mutex_);
  return served_count_;
}

// ---------------------------------------------------------------------------
// Transport

std::expected<void, DriverError> SimulatedDevice::reset(Deadline deadline) {
  std::unique_lock lock(mutex_);
  // A handler still running (after its doorbell timed out) finishes first.
  if (!changed_.wait_until(lock, deadline, [&] { return !serving_; })) {
    return std::unexpected(
        DriverError::timeout("reset not done by the deadline: a command handler is still running"));
  }
  for (std::uint32_t t = 0; t < tile_count_; ++t) {
    Tile& tile = tiles_[t];
    const std::lock_guard tile_lock(tile.mutex);
    tile.memory.reset();
    tile.arrived = tile.accepted = tile.total = 0;
    tile.loaded = false;
  }
  std::fill(status_.begin(), status_.end(), 0);
  std::fill(running_.begin(), running_.end(), 0);
  marks_.clear();
  config_.clear();
  config_log_.clear();
  command_location_.reset();
  doorbells_.clear();
  served_ = rung_;
  stalled_ = false;
  started_ = false;
  return {};
}

std::expected<bool, DriverError> SimulatedDevice::load_complete(std::uint32_t tile_number) {
  if (tile_number >= tile_count_) {
    return std::unexpected(DriverError::invalid(
        fmt::format("no tile {} on a device of {} tiles", tile_number, tile_count_)));
  }
  const Tile& tile = tiles_[tile_number];
  const std::lock_guard lock(tile.mutex);
  // A stream that ended with its final packet leaves no packet of a new one.
  return tile.loaded && tile.arrived == 0;
}

std::expected<void, DriverError> SimulatedDevice::claim_session() {
  const std::lock_guard lock(mutex_);
  if (session_) {
    return std::unexpected(
        DriverError::invalid("the device has a host session already; one session at a time"));
  }
  session_ = true;
  return {};
}

void SimulatedDevice::release_session() noexcept {
  const std::lock_guard lock(mutex_);
  session_ = false;
}

std::expected<void, DriverError> SimulatedDevice::send_packets(
    std::uint32_t tile_number, std::span<const std::uint8_t> packets, Deadline /*deadline*/) {
  // Packets land in the caller's thread without waiting on the device
  // thread, so there is nothing to give up on.
  if (tile_number >= tile_count_) {
    return std::unexpected(DriverError::invalid(
        fmt::format("no tile {} on a device of {} tiles", tile_number, tile_count_)));
  }
  if (packets.size() % FRAME_SIZE != 0) {
    return std::unexpected(DriverError::invalid(
        fmt::format("tile {}: {} bytes of load packets are not whole {}-byte packets", tile_number,
                    packets.size(), FRAME_SIZE)));
  }
  std::optional<PacketFault> fault;
  {
    const std::lock_guard lock(mutex_);
    if (faults_.packet && faults_.packet->tile == tile_number) fault = faults_.packet;
  }

  Tile& tile = tiles_[tile_number];
  const std::lock_guard lock(tile.mutex);
  // Every packet is checked before any payload lands, so a refused call
  // leaves the tile's memory as it was; its stream starts over.
  struct Write {
    const std::uint8_t* payload;
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Write> writes;
  writes.reserve(packets.size() / FRAME_SIZE);
  std::uint64_t arrived = tile.arrived;
  std::uint64_t accepted = tile.accepted;
  bool loaded = tile.loaded;
  for (std::size_t at = 0; at < packets.size(); at += FRAME_SIZE) {
    const std::uint64_t position = arrived++;
    const std::uint8_t* packet = packets.data() + at;
    std::array<std::uint8_t, FRAME_SIZE> corrupted;
    if (fault && fault->packet == position) {
      if (fault->kind == PacketFault::Kind::Drop) continue;
      std::memcpy(corrupted.data(), packet, FRAME_SIZE);
      switch (fault->kind) {
        case PacketFault::Kind::WrongIndex: put_le32(corrupted.data(), le32(packet) + 1); break;
        case PacketFault::Kind::WrongTile:
          put_le32(corrupted.data() + 4, le32(packet + 4) + 1);
          break;
        case PacketFault::Kind::BadTrailer:
        default: corrupted[FRAME_SIZE - FRAME_TRAILER_SIZE + 5] = 0; break;
      }
      packet = corrupted.data();
    }
    auto refuse = [&](std::string why) -> std::expected<void, DriverError> {
      tile.arrived = tile.accepted = 0;
      return std::unexpected(
          DriverError::invalid(fmt::format("tile {} packet {}: {}", tile_number, position, why)));
    };

    const std::uint32_t index = le32(packet);
    const std::uint32_t addressed = le32(packet + 4);
    const std::uint32_t flags = le32(packet + 8);
    const std::uint32_t reserved = le32(packet + 12);
    if (addressed != tile_number) return refuse(fmt::format("addressed to tile {}", addressed));
    if (index != static_cast<std::uint32_t>(accepted)) {
      return refuse(fmt::format("index {} out of order, expected {}", index,
                                static_cast<std::uint32_t>(accepted)));
    }
    if (flags != 0 && flags != FRAME_FINAL_FLAG) {
      return refuse(fmt::format("unknown flags {:#010x}", flags));
    }
    if (reserved != 0) return refuse(fmt::format("reserved word {:#010x} is not 0", reserved));
    for (std::size_t i = FRAME_SIZE - FRAME_TRAILER_SIZE; i < FRAME_SIZE; ++i) {
      if (packet[i] != 0xff) {
        return refuse(fmt::format("trailer byte at {} is {:#04x}, not 0xff", i, packet[i]));
      }
    }
    const std::uint64_t offset = accepted * FRAME_PAYLOAD_SIZE;
    if (offset >= memory_) {
      return refuse(fmt::format("payload at byte {} lies past the tile's {} bytes of memory",
                                offset, memory_));
    }
    // The last packet of an image is padded with zeros; padding may fall
    // past the end of memory, image bytes may not.
    const std::uint8_t* payload = packet + FRAME_HEADER_SIZE;
    const std::size_t size =
        std::min<std::size_t>(FRAME_PAYLOAD_SIZE, memory_ - static_cast<std::size_t>(offset));
    if (std::any_of(payload + size, payload + FRAME_PAYLOAD_SIZE,
                    [](std::uint8_t b) { return b != 0; })) {
      return refuse(fmt::format("payload at byte {} runs past the tile's {} bytes of memory",
                                offset, memory_));
    }
    // Only unchanged packets get here: every corruption above is refused.
    writes.push_back(Write{payload, static_cast<std::size_t>(offset), size});
    ++accepted;
    if (flags == FRAME_FINAL_FLAG) {
      loaded = true;
      arrived = accepted = 0;
    }
  }

  if (!writes.empty() && !tile.memory) {
    tile.memory.reset(static_cast<std::uint8_t*>(std::calloc(memory_, 1)));
    if (!tile.memory) {
      return std::unexpected(
          DriverError::io("allocate tile memory", qel_package::IoError::from_errno(ENOMEM)));
    }
  }
  for (const auto& write : writes) {
    std::memcpy(tile.memory.get() + write.offset, write.payload, write.size);
  }
  tile.arrived = arrived;
  tile.accepted = accepted;
  tile.loaded = loaded;
  tile.total += writes.size();
  return {};
}

std::expected<void, DriverError> SimulatedDevice::write_config(std::uint32_t offset,
                                                               std::uint32_t value) {
  const std::lock_guard lock(mutex_);
  config_[offset] = value;
  config_log_.push_back(qel_package::DeviceConfigWrite{.offset = offset, .value = value});
  return {};
}

std::expected<std::uint32_t, DriverError> SimulatedDevice::read_config(std::uint32_t offset) {
  const std::lock_guard lock(mutex_);
  const auto found = config_.find(offset);
  return found == config_.end() ? 0 : found->second;
}

std::expected<std::uint32_t, DriverError> SimulatedDevice::read_status(std::uint32_t tile) {
  if (tile >= tile_count_) {
    return std::unexpected(
        DriverError::invalid(fmt::format("no tile {} on a device of {} tiles", tile, tile_count_)));
  }
  const std::lock_guard lock(mutex_);
  if (faults_.stuck_status && faults_.stuck_status->first == tile) {
    return faults_.stuck_status->second;
  }
  return status_[tile];
}

std::expected<void, DriverError> SimulatedDevice::expose_pages(
    std::span<const qel_driver::HostPageView> pages, Deadline deadline) {
  std::unique_lock lock(mutex_);
  // The pages a running handler reaches stay until it is done.
  if (!changed_.wait_until(lock, deadline, [&] { return !serving_; })) {
    return std::unexpected(DriverError::timeout(
        "host pages not replaced by the deadline: a command handler is still running"));
  }
  pages_.assign(pages.begin(), pages.end());
  return {};
}

std::expected<void, DriverError> SimulatedDevice::set_command_location(std::uint32_t page,
                                                                       std::uint64_t offset) {
  const std::lock_guard lock(mutex_);
  const auto bytes = find_view(pages_, page);
  if (offset > bytes.size() || bytes.size() - offset < COMMAND_WORD_SIZE) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "command location at offset {} of page {} holds no command word", offset, page)));
  }
  command_location_.emplace(page, offset);
  return {};
}

std::expected<void, DriverError> SimulatedDevice::start(std::uint32_t /*command*/) {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> running(tile_count_, 0);
  for (std::uint32_t t = 0; t < tile_count_; ++t) {
    const Tile& tile = tiles_[t];
    const std::lock_guard tile_lock(tile.mutex);
    if (tile.arrived != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("tile {}: load stream stopped after {} packets, without its final packet", t,
                      tile.arrived)));
    }
    running[t] = tile.loaded ? 1 : 0;
  }
  if (std::find(running.begin(), running.end(), std::uint8_t{1}) == running.end()) {
    return std::unexpected(DriverError::invalid("no tile holds a loaded program"));
  }
  running_ = std::move(running);
  started_ = true;
  reach_locked(startup_mark_);
  return {};
}

std::expected<void, DriverError> SimulatedDevice::ring_doorbell(qel_driver::Deadline deadline) {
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
  if (offset > page.size() || page.size() - offset < COMMAND_WORD_SIZE) {
    return std::unexpected(DriverError::invalid(
        fmt::format("command page {} is no longer exposed", command_location_->first)));
  }
  const std::uint32_t command = le32(page.data() + offset);
  const std::uint64_t ticket = ++rung_;
  doorbells_.push_back(Doorbell{ticket, command});
  changed_.notify_all();
  if (!changed_.wait_until(lock, deadline, [&] { return served_ >= ticket; })) {
    return std::unexpected(
        DriverError::timeout(fmt::format("command {} not served by the deadline", command)));
  }
  return {};
}

std::expected<void, DriverError> SimulatedDevice::wait_mark(std::uint32_t mark,
                                                            qel_driver::Deadline deadline) {
  std::unique_lock lock(mutex_);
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

void SimulatedDevice::serve(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, stop, [&] { return !doorbells_.empty() && !stalled_; });
    if (stop.stop_requested()) return;
    const Doorbell bell = doorbells_.front();
    doorbells_.pop_front();
    if (faults_.stall_command == bell.command) {
      stalled_ = true;  // never served; the doorbells behind it wait until a reset
      continue;
    }
    const auto found = handlers_.find(bell.command);
    if (found == handlers_.end()) {
      raise_locked(first_running_tile_locked(), UNHANDLED_COMMAND_STATUS);
    } else {
      const CommandHandler handler = found->second;
      CommandContext context(*this, bell.command, pages_);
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
      if (failed) raise_locked(first_running_tile_locked(), UNHANDLED_COMMAND_STATUS);
    }
    // A reset while the handler ran has already counted this doorbell served.
    served_ = std::max(served_, bell.ticket);
    ++served_count_;
    changed_.notify_all();
  }
}

}  // namespace qel_simdevice
