#include "device/log.hpp"

#include <string>

#include <spdlog/spdlog.h>

#include <qel_driver/logging.hpp>

namespace qel_driver::detail {

std::shared_ptr<spdlog::logger> find_logger() {
  // The registry belongs to spdlog and to the application that fills it; the
  // lookup is thread-safe and leaves the registry as it is.
  return spdlog::get(std::string(LOGGER_NAME));
}

}  // namespace qel_driver::detail
