/*
 * Keeps the latest value per offset beside an ordered log of writes, both changed under one lock
 * so they agree.
 */
#include "detail/config_space.hpp"

namespace qel_simdevice::detail {

void ConfigSpace::write(std::uint32_t offset, std::uint32_t value) {
  const std::lock_guard lock(mutex_);
  words_[offset] = value;
  // Rewriting an offset replaces its word but adds another log entry.
  log_.push_back(qel_package::DeviceConfigWrite{.offset = offset, .value = value});
}

std::uint32_t ConfigSpace::read(std::uint32_t offset) const {
  const std::lock_guard lock(mutex_);
  const auto found = words_.find(offset);
  return found == words_.end() ? 0 : found->second;
}

std::vector<qel_package::DeviceConfigWrite> ConfigSpace::writes() const {
  const std::lock_guard lock(mutex_);
  // Returns a copy, so later writes leave it unchanged.
  return log_;
}

void ConfigSpace::reset() {
  const std::lock_guard lock(mutex_);
  words_.clear();
  log_.clear();
}

}  // namespace qel_simdevice::detail
