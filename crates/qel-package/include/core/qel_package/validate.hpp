// The batch-end check that `Application::validate` applies to both sides of
// every host call, for callers that check one list on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <qel_package/error.hpp>
#include <qel_package/records.hpp>

namespace qel_package {

/// The `direction` words that `validate` uses for the two sides of a call.
inline constexpr std::string_view INPUTS_DIRECTION = "inputs";
inline constexpr std::string_view OUTPUTS_DIRECTION = "outputs";

/// Checks one batch-end list of `call` against the `slice_count` slices of
/// its side (`direction` names the side in reports): an empty list passes;
/// otherwise the ends never decrease, never exceed `slice_count` and the last
/// one equals it. Empty batches (an end equal to the one before) are allowed.
[[nodiscard]] std::expected<void, PackageError> validate_host_batch_ends(
    const HostCall& call, std::string_view direction, std::span<const std::uint32_t> ends,
    std::size_t slice_count);

}  // namespace qel_package
