/*
 * Renders the report meant for people: a start line, one line per check, then sections of
 * collected output and a summary. With one check at a time, write_check_start prints the head of a
 * line and write_result completes it; with several threads, write_result builds the whole line
 * itself. Both build their text in line_, which each clears first. The sections and the summary
 * are drawn from the RunState at the end of the run.
 */
#include "report/formatters/pretty.hpp"

#include <algorithm>
#include <cstdio>

#include <qel_text/utf8.hpp>

namespace qel_harness::detail {

// Adds at most one note, the first that applies, and none for an ignored check. A check expected
// to panic gives "test a::b - should panic ... ".
void append_result_line_head(std::string& head, const CheckDescriptor& desc) {
  head += "test ";
  head += desc.name;
  if (!desc.ignore) {
    if (desc.should_fail.mode != ShouldFail::Mode::No) {
      head += " - should panic";
    } else if (desc.build_fail) {
      head += " - compile fail";
    } else if (desc.build_only) {
      head += " - compile";
    }
  }
  head += " ... ";
}

std::string seconds_text(std::chrono::nanoseconds duration, int decimals) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char buf[64];
  // snprintf returns the length it wanted, not what it stored, so the text must fit in buf.
  // Nanoseconds in 64 bits give at most ten digits before the point, which leaves ample room for
  // the 2 or 3 decimals used here. For example, 1234 ms with 3 decimals is "1.234"; a negative
  // return gives an empty string.
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, seconds);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string run_start_text(std::size_t check_count, std::optional<std::uint64_t> shuffle_seed) {
  // Only a count of exactly 1 takes the singular, so an empty run says "running 0 tests".
  std::string line =
      "\nrunning " + std::to_string(check_count) + (check_count == 1 ? " test" : " tests");
  if (shuffle_seed) line += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
  line += "\n";
  return line;
}

std::string timeout_text(const CheckDescriptor& desc) {
  return "test " + std::string(desc.name) + " has been running for over " +
         std::to_string(LONG_RUNNING_INTERVAL.count()) + " seconds\n";
}

Formatter::Written PrettyFormatter::write_run_start(std::size_t check_count,
                                                    std::optional<std::uint64_t> shuffle_seed) {
  return out_.write_flushed(run_start_text(check_count, shuffle_seed));
}

Formatter::Written PrettyFormatter::write_check_start(const CheckDescriptor& desc) {
  // With several threads results arrive out of order, so the whole line waits for the result.
  if (settings_.multithreaded) return {};
  line_.clear();
  append_result_line_head(line_, desc);
  return out_.write_flushed(line_);
}

Formatter::Written PrettyFormatter::write_timeout(const CheckDescriptor& desc) {
  return out_.write_flushed(timeout_text(desc));
}

Formatter::Written PrettyFormatter::write_result(const CompletedCheck& check, const RunState&) {
  const Palette& p = settings_.palette;
  std::string& line = line_;
  line.clear();
  // With one check at a time the head is already out, and adding it here would print it twice.
  if (settings_.multithreaded) append_result_line_head(line, *check.desc);
  switch (check.outcome.kind) {
    case OutcomeKind::Ok: line += p.paint(p.green, "ok"); break;
    case OutcomeKind::Ignored:
      if (check.desc->ignore_message) {
        line += p.paint(p.yellow, "ignored, " + std::string(*check.desc->ignore_message));
      } else {
        line += p.paint(p.yellow, "ignored");
      }
      break;
    case OutcomeKind::TimeFailed: line += p.paint(p.red, "FAILED (time limit exceeded)"); break;
    case OutcomeKind::Failed:
    case OutcomeKind::FailedWithMessage:
    default: line += p.paint(p.red, "FAILED"); break;
  }
  if (settings_.time_options && check.exec_time) {
    const auto threshold = settings_.time_options->for_kind(check.desc->kind);
    const std::string suffix = " <" + seconds_text(*check.exec_time, 3) + "s>";
    // The critical limit is tested first, because a time beyond it normally passes the warning
    // limit too. Reaching a limit counts: with limits of 50 and 100 ms, 49 ms stays plain, 50 ms
    // is yellow and 100 ms is red. The colour does not alter the outcome word.
    if (*check.exec_time >= threshold.critical) {
      line += p.paint(p.red, suffix);
    } else if (*check.exec_time >= threshold.warn) {
      line += p.paint(p.yellow, suffix);
    } else {
      line += suffix;
    }
  }
  line += "\n";
  // With one check at a time the line goes out with the next check's head, or with the run's
  // end, before anything else can reach the report: one write per check.
  if (!settings_.multithreaded) {
    out_.write(line);
    return {};
  }
  return out_.write_flushed(line);
}

// Builds the heading twice: first above the captured outputs, in the order of results, then above
// the list of names. With no outputs the two headings follow each other directly.
std::string results_section(
    const std::vector<std::pair<const CheckDescriptor*, std::string>>& results,
    std::string_view heading) {
  const std::string heading_line = "\n" + std::string(heading) + ":\n";
  std::string section = heading_line;
  std::string outputs;
  std::vector<std::string_view> names;
  names.reserve(results.size());
  for (const auto& [desc, output] : results) {
    names.push_back(desc->name);
    // A check without output gets no block of its own, but its name has already been added to the
    // list.
    if (output.empty()) continue;
    outputs += "---- " + std::string(desc->name) + " stdout ----\n";
    // Captured bytes need not be UTF-8, so they are converted before they join the report text.
    outputs += qel_text::to_utf8_lossy(output);
    outputs += "\n";
  }
  if (!outputs.empty()) {
    section += "\n";
    section += outputs;
  }
  section += heading_line;
  // Sorting only the names makes the list independent of completion order, while the output blocks
  // keep theirs.
  std::sort(names.begin(), names.end());
  for (const auto name : names) section += "    " + std::string(name) + "\n";
  return section;
}

std::string summary_text(const RunState& state, const Palette& p) {
  std::string summary = "\ntest result: ";
  summary += state.failed == 0 ? p.paint(p.green, "ok") : p.paint(p.red, "FAILED");
  summary += ". " + std::to_string(state.passed) + " passed; " + std::to_string(state.failed) +
             " failed; " + std::to_string(state.ignored) + " ignored; " +
             std::to_string(state.measured) + " measured; " + std::to_string(state.filtered_out) +
             " filtered out";
  // The suite's time is shown with two decimals, so 1234 ms ends the line with "; finished in
  // 1.23s".
  if (state.exec_time) summary += "; finished in " + seconds_text(*state.exec_time, 2) + "s";
  summary += "\n\n";
  return summary;
}

std::expected<bool, std::error_code> PrettyFormatter::write_run_finish(const RunState& state) {
  // When asked for, this section is written even if no check passed; the two failure sections need
  // entries.
  if (settings_.show_output) out_.write(results_section(state.successes, "successes"));
  if (state.failed > 0 && !state.failures.empty())
    out_.write(results_section(state.failures, "failures"));
  if (!state.time_failures.empty()) {
    out_.write(results_section(state.time_failures, "failures (time limit exceeded)"));
  }
  out_.write(summary_text(state, settings_.palette));
  // The sections and summary are written without looking at a result, so this flush is where a
  // write error is picked up and returned in place of the verdict.
  if (auto flushed = out_.flush(); !flushed) return std::unexpected(flushed.error());
  return state.failed == 0;
}

}  // namespace qel_harness::detail
