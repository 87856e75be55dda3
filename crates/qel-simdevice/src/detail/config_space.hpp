// The configuration space of a simulated device: sparse 32-bit words, 0
// where never written, and the writes since the last reset in order.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <qel_package/records.hpp>

namespace qel_simdevice::detail {

/// The device's configuration words; every member takes the space's lock.
class ConfigSpace {
 public:
  /// Writes `value` at `offset` and logs the write.
  void write(std::uint32_t offset, std::uint32_t value);
  /// The word at `offset`: the last value written there, or 0.
  [[nodiscard]] std::uint32_t read(std::uint32_t offset) const;
  /// Every write since the last reset, in order.
  [[nodiscard]] std::vector<qel_package::DeviceConfigWrite> writes() const;
  /// Every word back to 0, the log emptied.
  void reset();

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::uint32_t, std::uint32_t> words_;
  std::vector<qel_package::DeviceConfigWrite> log_;
};

}  // namespace qel_simdevice::detail
