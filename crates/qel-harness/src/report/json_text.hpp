// Pieces of the JSON report: string escaping and the number form of seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qel_harness::detail {

/// Appends `text` escaped for a JSON string (without the quotes): `"` and `\` get a backslash;
/// 8, 9, 10, 12, 13 become \b \t \n \f \r; other characters below 32 and 127 become \u00xx;
/// every other character is copied. Each invalid UTF-8 sequence becomes U+FFFD, so the result
/// is always UTF-8.
void append_json_escaped(std::string& out, std::string_view text);

/// `text` escaped and between double quotes: a JSON string.
[[nodiscard]] std::string json_string(std::string_view text);

/// `value` in the shortest decimal form that reads back to the same double, never with an
/// exponent: 0, 1.5, 0.000012. `value` must be finite.
[[nodiscard]] std::string json_number(double value);

/// A duration in seconds, as a double.
[[nodiscard]] double seconds_of(std::chrono::nanoseconds duration);

}  // namespace qel_harness::detail
