/*
 * Opens a device over a transport, resets it, replays configuration writes, waits for marks and
 * turns the status words of tiles into errors. These steps share `lost_`: a timeout passed through
 * `noting_timeout` sets it, `require_usable` then refuses further work, and a successful reset in
 * `initialize` clears it. `check_tiles` builds on `read_faults` and reduces its list to a single
 * error. Host memory for a transport is allocated here too.
 */
#include <qel_driver/device.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <variant>

#include <fmt/format.h>

#include <qel_internal/try.hpp>

#include "device/log.hpp"

namespace qel_driver {

std::string TileFault::describe() const {
  const TileException k = kind();
  // The width of 10 counts the `0x`, so a status of 0x2f prints as 0x0000002f.
  return fmt::format("tile {} raised {} ({}), status word {:#010x}", tile, k.name(),
                     k.architecture_name(), status);
}

DriverError TileFault::error() const { return DriverError::invalid(describe()); }

std::expected<Device, DriverError> Device::open(Transport& transport, EventSink* events) {
  if (transport.tile_count() == 0)
    return std::unexpected(DriverError::invalid("device has no tiles"));
  detail::note(Events(events), "device opened: {} tiles, {} parallel loads", transport.tile_count(),
               transport.parallel_loads());
  return Device(transport, events);
}

std::expected<std::shared_ptr<std::uint8_t>, DriverError> Transport::allocate_host_memory(
    std::uint64_t size) {
  // `size_t` may be narrower than 64 bits, so this test comes before the cast below, which would
  // cut a large size down to a small one.
  if (size >= std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(
        DriverError::io("allocate host memory", qel_package::IoError::from_errno(ENOMEM)));
  }
  // calloc: large pages come zero-filled from the system without a pass over them.
  auto* bytes = static_cast<std::uint8_t*>(
      std::calloc(std::max<std::size_t>(static_cast<std::size_t>(size), 1), 1));
  // A size of 0 was raised to one byte, so null can only mean that the allocation failed.
  if (bytes == nullptr) {
    return std::unexpected(
        DriverError::io("allocate host memory", qel_package::IoError::from_errno(ENOMEM)));
  }
  // The owner takes the bytes first, so that they are freed once whatever
  // fails below.
  std::unique_ptr<std::uint8_t, void (*)(void*)> owner(bytes, &std::free);
  // The shared pointer allocates its control block, which can throw; `owner` then still holds the
  // bytes and frees them on return.
  try {
    return std::shared_ptr<std::uint8_t>(std::move(owner));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        DriverError::io("allocate host memory", qel_package::IoError::from_errno(ENOMEM)));
  }
}

DriverError Device::noting_timeout(DriverError error) noexcept {
  if (std::holds_alternative<DriverError::Timeout>(error.kind())) {
    lost_ = true;
    detail::note(events_, "device lost: {}", error.debug());
  }
  return error;
}

std::expected<void, DriverError> Device::require_usable(std::string_view what) const {
  if (!lost_) return {};
  return std::unexpected(DriverError::invalid(fmt::format(
      "{}: the device is lost after an operation timed out; initialize it again", what)));
}

std::expected<void, DriverError> Device::initialize(Deadline deadline) {
  ScopedSpan span(events_, Span{.kind = SpanKind::Reset});
  // Does not ask `require_usable` first, since a reset is the way out of the lost state.
  if (auto reset = transport_->reset(deadline); !reset) {
    return std::unexpected(noting_timeout(std::move(reset.error())));
  }
  // Must precede `check_tiles`, whose `read_faults` calls `require_usable` and would refuse a
  // device still marked lost.
  lost_ = false;
  QEL_TRY(check_tiles());
  detail::note(events_, "device initialized: {} tiles reset, no exception", tile_count_);
  span.succeed();
  return {};
}

std::expected<std::size_t, DriverError> Device::replay_configuration(
    const qel_package::Application& app) {
  ScopedSpan span(events_, Span{.kind = SpanKind::Configuration});
  QEL_TRY(require_usable("replay configuration"));
  std::size_t written = 0;
  // Writes go out in the application's order and stop at the first failure; those already sent are
  // not undone.
  for (const auto& write : app.device_config_writes) {
    QEL_TRY(transport_->write_config(write.offset, write.value));
    detail::note(events_, "configuration write {:#010x} = {:#010x}", write.offset, write.value);
    ++written;
  }
  detail::note(events_, "configuration replayed: {} writes", written);
  span.succeed();
  return written;
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t mark, Deadline deadline) {
  QEL_TRY(require_usable("wait for a mark"));
  if (auto reached = transport_->wait_mark(mark, deadline); !reached) {
    return std::unexpected(noting_timeout(std::move(reached.error())));
  }
  detail::note(events_, "mark {} reached", mark);
  return {};
}

std::expected<std::vector<TileFault>, DriverError> Device::read_faults() {
  QEL_TRY(require_usable("read the tiles' status"));
  std::vector<TileFault> faults;
  // Faults come out in rising tile order. A status that cannot be read ends the scan, and the
  // faults found so far are dropped.
  for (std::uint32_t tile = 0; tile < tile_count_; ++tile) {
    QEL_ASSIGN_OR_RETURN(const std::uint32_t status, transport_->read_status(tile));
    if (TileException::from_status(status) != TileException::None) {
      faults.push_back(TileFault{.tile = tile, .status = status});
    }
  }
  return faults;
}

std::expected<void, DriverError> Device::check_tiles() {
  QEL_ASSIGN_OR_RETURN(const auto faults, read_faults());
  if (faults.empty()) return {};
  // Each fault is logged, but the error returned is that of the lowest tile: with tiles 3 and 7
  // faulting, the caller gets tile 3.
  for (const auto& fault : faults) detail::note(events_, "{}", fault.describe());
  return std::unexpected(faults.front().error());
}

}  // namespace qel_driver
