// How an application turns on the package library's diagnostic events.
//
// The library logs through spdlog, at debug level, to the logger registered
// under `LOGGER_NAME`. It creates no logger and installs no sink: an event is
// dropped unless the application has registered a logger of that name, for
// example
//
//   auto logger = spdlog::stderr_color_mt(std::string(qel_package::LOGGER_NAME));
//   logger->set_level(spdlog::level::debug);
//
// Dropping the logger again (spdlog::drop) silences the library.
#pragma once

#include <string_view>

namespace qel_package {

/// Name of the spdlog logger that receives the library's diagnostic events.
inline constexpr std::string_view LOGGER_NAME = "qel_package";

}  // namespace qel_package
