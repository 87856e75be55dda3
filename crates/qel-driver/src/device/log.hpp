// Diagnostic events of device access, loading and host sessions.
//
// Every event goes to the logger that the application registered under
// `LOGGER_NAME` (see qel_driver/logging.hpp); without one the event is
// dropped before it is formatted. The driver keeps no logger of its own.
#pragma once

#include <memory>
#include <utility>

#include <spdlog/logger.h>

namespace qel_driver::detail {

/// The logger registered under `LOGGER_NAME`, or null when there is none.
[[nodiscard]] std::shared_ptr<spdlog::logger> find_logger();

/// Emits one debug-level event; formats nothing when no logger is registered.
template <typename... Args>
void log_debug(spdlog::format_string_t<Args...> format, Args&&... args) {
  if (const auto logger = find_logger()) {
    logger->debug(format, std::forward<Args>(args)...);
  }
}

}  // namespace qel_driver::detail
