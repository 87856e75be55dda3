/*
 * Prints the selected checks without running them, as JSON events or as plain lines, and copies
 * each one to the log if there is one. Entries go out one at a time, so the first write error on
 * either side ends the listing. The closing part depends on the format: JSON gets a completion
 * event, terse gets nothing, and the others get a count line.
 */
#include "report/listing.hpp"

#include <algorithm>
#include <qel_harness/format.hpp>

#include "report/json_text.hpp"

namespace qel_harness::detail {
namespace {

// Every entry of a check table is a test: the tables hold no benchmarks.
constexpr std::size_t BENCHMARK_COUNT = 0;

// Only exactly 1 is singular, so zero gives "0 benchmarks".
std::string counted(std::size_t n, std::string_view noun) {
  return n == 1 ? qel_harness::format("1 {}", noun) : qel_harness::format("{} {}s", n, noun);
}

// Doubled braces are literal braces to the formatter. The text fields go through json_string,
// which adds their quotes, and a missing ignore message is written as an empty string.
std::string json_entry(const CheckDescriptor& desc) {
  return qel_harness::format(
      "{{ \"type\": \"test\", \"event\": \"discovered\", \"name\": {}, \"ignore\": {}, "
      "\"ignore_message\": {}, "
      "\"source_path\": {}, \"start_line\": {}, \"start_col\": {}, \"end_line\": {}, \"end_col\": "
      "{} }}\n",
      json_string(desc.name), desc.ignore ? "true" : "false",
      json_string(desc.ignore_message.value_or("")), json_string(desc.source_path), desc.start_line,
      desc.start_col, desc.end_line, desc.end_col);
}

}  // namespace

std::expected<void, std::error_code> write_listing(std::span<const CheckDescriptor> checks,
                                                   OutputFormat format, Output& out, LogFile* log) {
  const bool json = format == OutputFormat::Json;
  if (json) out.write("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
  for (const auto& desc : checks) {
    if (json) {
      out.write(json_entry(desc));
    } else {
      out.write(qel_harness::format("{}: test\n", desc.name));
    }
    // Flushed per entry, so a check reaches the log only after its report line was written.
    if (auto written = out.flush(); !written) return written;
    if (log != nullptr) {
      if (auto logged = log->write_listed(desc); !logged) return logged;
    }
  }
  if (json) {
    // Ignored checks also stay in the totals: 3 checks with 1 ignored give tests 3, total 3,
    // ignored 1.
    const auto ignored = static_cast<std::size_t>(
        std::ranges::count_if(checks, [](const auto& d) { return d.ignore; }));
    out.write(qel_harness::format(
        "{{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": {}, "
        "\"benchmarks\": {}, \"total\": {}, "
        "\"ignored\": {} }}\n",
        checks.size(), BENCHMARK_COUNT, checks.size() + BENCHMARK_COUNT, ignored));
  } else if (format != OutputFormat::Terse) {
    // Scripts read the count line, so it is always there; the empty line only separates it
    // from the entries above.
    if (!checks.empty()) out.write("\n");
    out.write(qel_harness::format("{}, {}\n", counted(checks.size(), "test"),
                                  counted(BENCHMARK_COUNT, "benchmark")));
  }
  // In terse format nothing is pending by now, so this simply succeeds.
  return out.flush();
}

}  // namespace qel_harness::detail
