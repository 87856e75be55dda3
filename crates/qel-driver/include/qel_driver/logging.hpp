// How an application turns on the driver's diagnostic events.
//
// Device access, loading and host sessions report their events to the
// device's `EventSink` (qel_driver/events.hpp). Its default, `log_events()`,
// writes each one as a line through spdlog, at debug level, to the logger
// registered under `LOGGER_NAME`. The driver creates no
// logger and installs no sink: an event is dropped unless the application has
// registered a logger of that name, for example
//
//   auto logger = spdlog::stderr_color_mt(std::string(qel_driver::LOGGER_NAME));
//   logger->set_level(spdlog::level::debug);
//
// Dropping the logger again (spdlog::drop) silences the driver.
#pragma once

#include <string_view>

namespace qel_driver {

/// Name of the spdlog logger that receives the driver's diagnostic events.
inline constexpr std::string_view LOGGER_NAME = "qel_driver";

}  // namespace qel_driver
