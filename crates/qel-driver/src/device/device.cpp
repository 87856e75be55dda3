#include <qel_driver/device.hpp>

#include <fmt/format.h>

#include <qel_internal/try.hpp>

#include "device/log.hpp"

namespace qel_driver {

std::string TileFault::describe() const {
  const TileException k = kind();
  return fmt::format("tile {} raised {} ({}), status word {:#010x}", tile, k.name(),
                     k.architecture_name(), status);
}

DriverError TileFault::error() const { return DriverError::invalid(describe()); }

std::expected<Device, DriverError> Device::open(Transport& transport) {
  if (transport.tile_count() == 0)
    return std::unexpected(DriverError::invalid("device has no tiles"));
  detail::log_debug("device opened: {} tiles, {} parallel loads", transport.tile_count(),
                    transport.parallel_loads());
  return Device(transport);
}

std::expected<void, DriverError> Device::initialize() {
  QEL_TRY(transport_->reset());
  QEL_TRY(check_tiles());
  detail::log_debug("device initialized: {} tiles reset, no exception", tile_count_);
  return {};
}

std::expected<std::size_t, DriverError> Device::replay_configuration(
    const qel_package::Application& app) {
  std::size_t written = 0;
  for (const auto& write : app.device_config_writes) {
    QEL_TRY(transport_->write_config(write.offset, write.value));
    detail::log_debug("configuration write {:#010x} = {:#010x}", write.offset, write.value);
    ++written;
  }
  detail::log_debug("configuration replayed: {} writes", written);
  return written;
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t mark, Deadline deadline) {
  QEL_TRY(transport_->wait_mark(mark, deadline));
  detail::log_debug("mark {} reached", mark);
  return {};
}

std::expected<std::vector<TileFault>, DriverError> Device::read_faults() {
  std::vector<TileFault> faults;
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
  for (const auto& fault : faults) detail::log_debug("{}", fault.describe());
  return std::unexpected(faults.front().error());
}

}  // namespace qel_driver
