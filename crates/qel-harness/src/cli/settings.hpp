// The runner's environment settings: their names and how their values are read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.hpp"

namespace qel_harness::detail {

inline constexpr std::string_view TEST_THREADS_VAR = "QEL_TEST_THREADS";
inline constexpr std::string_view NOCAPTURE_VAR = "QEL_TEST_NOCAPTURE";
inline constexpr std::string_view SHUFFLE_VAR = "QEL_TEST_SHUFFLE";
inline constexpr std::string_view SHUFFLE_SEED_VAR = "QEL_TEST_SHUFFLE_SEED";
inline constexpr std::string_view TIME_UNIT_VAR = "QEL_TEST_TIME_UNIT";
inline constexpr std::string_view TIME_INTEGRATION_VAR = "QEL_TEST_TIME_INTEGRATION";
inline constexpr std::string_view TIME_DOCTEST_VAR = "QEL_TEST_TIME_DOCTEST";
inline constexpr std::string_view BOOTSTRAP_VAR = "QEL_TEST_BOOTSTRAP";
inline constexpr std::string_view MIN_STACK_VAR = "QEL_MIN_STACK";
inline constexpr std::string_view BACKTRACE_VAR = "QEL_BACKTRACE";

/// Parses a decimal unsigned number made of digits only. The error is the text shown
/// inside refusals: "cannot parse integer from empty string", "invalid digit found in string"
/// or "number too large to fit in target type" (whichever the digits reach first).
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text);

/// A switch setting is on when present with any value other than exactly "0".
[[nodiscard]] bool switch_is_on(const std::optional<std::string>& value);

/// The shuffle seed setting, if set; an invalid value yields the fault text that names the setting.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> read_shuffle_seed(
    const EnvLookup& env);

/// The three time-threshold settings (each "WARN_MS,CRITICAL_MS"), defaults for the unset ones;
/// an invalid value yields the fault text of the first bad setting.
[[nodiscard]] std::expected<TimeOptions, std::string> read_time_options(const EnvLookup& env,
                                                                        bool error_on_excess);

}  // namespace qel_harness::detail
