// Building the `Invalid` failures of the package checks.
#pragma once

#include <expected>
#include <utility>

#include <fmt/format.h>

#include <qel_package/error.hpp>

namespace qel_package::detail {

/// `PackageError::Invalid` with the formatted text, ready to return from a
/// function whose result is a `std::expected<T, PackageError>`.
template <typename... Args>
[[nodiscard]] std::unexpected<PackageError> invalid(fmt::format_string<Args...> format,
                                                    Args&&... args) {
  return std::unexpected(PackageError::invalid(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace qel_package::detail
