// Notes of device access, loading and host sessions: the lines of the
// driver's log, formatted only for a sink that wants them (see
// qel_driver/events.hpp; `log_events()` hands them to the logger registered
// under `LOGGER_NAME`).
#pragma once

#include <utility>

#include <fmt/format.h>

#include <qel_driver/events.hpp>

namespace qel_driver::detail {

/// Reports one note to `events`; formats nothing when its sink wants none.
template <typename... Args>
void note(const Events& events, fmt::format_string<Args...> format, Args&&... args) {
  if (events.wants_notes()) events.sink()->note(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qel_driver::detail
