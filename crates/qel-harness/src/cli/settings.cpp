/*
 * Reads the runner's environment settings through the lookup it is given and turns their text into
 * numbers, thresholds and switches. The number parser is shared with the command-line validation,
 * so both accept the same digits and give the same reasons for refusing. Malformed values come
 * back as error text for the caller to report, while an unset variable is no error and leaves the
 * default in place.
 */
#include "cli/settings.hpp"

#include <limits>
#include <qel_harness/format.hpp>

#include <qel_internal/try.hpp>

namespace qel_harness::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Milliseconds beyond what a nanosecond count can hold (about 292 years) saturate: such a
// threshold is never reached, which is what its writer asked for.
nanoseconds from_millis(std::uint64_t ms) {
  // With a 64-bit count the limit is 9223372036854 ms; one more would overflow when multiplied by
  // 1000000.
  constexpr auto MAX_MS =
      static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000);
  if (ms > MAX_MS) return nanoseconds::max();
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

// Has three results: an error for a malformed value, an empty optional when the variable is unset,
// and otherwise the threshold.
std::expected<std::optional<TimeThreshold>, std::string> read_threshold(const EnvLookup& env,
                                                                        std::string_view name) {
  const auto value = env(name);
  if (!value) return std::nullopt;
  const auto comma = value->find(',');
  if (comma == std::string::npos) {
    return std::unexpected(qel_harness::format(
        "Duration variable {} expected to have 2 numbers separated by comma, but got {}", name,
        *value));
  }
  const std::string_view text = *value;
  std::uint64_t parts[2] = {};
  // Splits at the first comma only and trims nothing: "1,2,3" leaves "2,3" as the second piece,
  // and "500, 2000" leaves a leading space; both are refused.
  const std::string_view pieces[2] = {text.substr(0, comma), text.substr(comma + 1)};
  for (int i = 0; i < 2; ++i) {
    const auto number = parse_decimal(pieces[i]);
    if (!number) {
      return std::unexpected(qel_harness::format(
          "Duration value in variable {} is expected to be a number, but got {}", name, pieces[i]));
    }
    parts[i] = *number;
  }
  // Equal times are accepted. The raw milliseconds are compared, before from_millis can saturate
  // both to the same value.
  if (parts[0] > parts[1]) {
    return std::unexpected(
        std::string("Test execution warn time should be less or equal to the critical time"));
  }
  return TimeThreshold{from_millis(parts[0]), from_millis(parts[1])};
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. At
    // 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and passes; a 6 is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

bool switch_is_on(const std::optional<std::string>& value) {
  // Only the exact text "0" switches off; an empty value or "00" counts as on.
  return value.has_value() && *value != "0";
}

std::expected<std::optional<std::uint64_t>, std::string> read_shuffle_seed(const EnvLookup& env) {
  const auto value = env(SHUFFLE_SEED_VAR);
  if (!value) return std::nullopt;
  const auto seed = parse_decimal(*value);
  if (!seed)
    return std::unexpected(
        qel_harness::format("{} is `{}`, should be a number.", SHUFFLE_SEED_VAR, *value));
  return *seed;
}

std::expected<TimeOptions, std::string> read_time_options(const EnvLookup& env,
                                                          bool error_on_excess) {
  using namespace std::chrono_literals;
  // Unit checks exercise one function and should be quick; integration and doc checks do more.
  constexpr TimeThreshold DEFAULT_UNIT{50ms, 100ms};
  constexpr TimeThreshold DEFAULT_INTEGRATION{500ms, 1000ms};
  constexpr TimeThreshold DEFAULT_DOCTEST{500ms, 1000ms};
  TimeOptions options{error_on_excess, DEFAULT_UNIT, DEFAULT_INTEGRATION, DEFAULT_DOCTEST};
  struct Slot {
    std::string_view name;
    TimeThreshold* threshold;
  };
  // Pairs each variable with the field it overrides, so one loop handles all three kinds.
  const Slot slots[] = {{TIME_UNIT_VAR, &options.unit},
                        {TIME_INTEGRATION_VAR, &options.integration},
                        {TIME_DOCTEST_VAR, &options.doc}};
  for (const auto& slot : slots) {
    // Returns the first error at once, so a bad unit setting is reported before a bad integration
    // one.
    QEL_ASSIGN_OR_RETURN(auto threshold, read_threshold(env, slot.name));
    // An unset variable keeps that kind's default, independently of the other two.
    if (threshold) *slot.threshold = *threshold;
  }
  return options;
}

}  // namespace qel_harness::detail
