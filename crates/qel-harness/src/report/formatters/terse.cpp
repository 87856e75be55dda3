/*
 * Reports a run as a stream of characters broken up by counters and failure lines. write_run_start
 * has to come first, because it stores the total that the counters print. write_result then
 * advances the reported and column counts and flushes, so progress shows as checks finish, and
 * write_run_finish closes with sections and a summary built by the pretty report's functions.
 */
#include "report/formatters/terse.hpp"

#include <qel_harness/format.hpp>

namespace qel_harness::detail {

Formatter::Written TerseFormatter::write_run_start(std::size_t check_count,
                                                   std::optional<std::uint64_t> shuffle_seed) {
  total_ = check_count;
  return out_.write_flushed(run_start_text(check_count, shuffle_seed));
}

Formatter::Written TerseFormatter::write_check_start(const CheckDescriptor&) { return {}; }

Formatter::Written TerseFormatter::write_timeout(const CheckDescriptor& desc) {
  return out_.write_flushed(timeout_text(desc));
}

void TerseFormatter::write_progress() {
  out_.write(qel_harness::format(" {}/{}\n", reported_, total_));
  column_ = 0;
}

Formatter::Written TerseFormatter::write_result(const CompletedCheck& check, const RunState&) {
  const Palette& p = settings_.palette;
  switch (check.outcome.kind) {
    case OutcomeKind::Ok:
    case OutcomeKind::Ignored: {
      const bool ok = check.outcome.kind == OutcomeKind::Ok;
      if (!ok) ignored_ = check.desc;
      out_.write(ok ? p.paint(p.green, ".") : p.paint(p.yellow, "i"));
      // Counted before the counter is printed, so this check is included: with no failures so far,
      // the 87th character of 200 checks is followed by " 87/200".
      ++reported_;
      if (++column_ == TERSE_LINE_WIDTH) write_progress();
      break;
    }
    case OutcomeKind::Failed:
    case OutcomeKind::FailedWithMessage:
    case OutcomeKind::TimeFailed:
    default:
      // Ends a partly filled line first, with a counter that leaves this failure out: after 5 dots
      // of 200 it prints " 5/200", and the count becomes 6 below.
      if (column_ > 0) write_progress();
      out_.write(qel_harness::format("{} --- {}\n", check.desc->name, p.paint(p.red, "FAILED")));
      ++reported_;
      break;
  }
  return out_.flush();
}

std::expected<bool, std::error_code> TerseFormatter::write_run_finish(const RunState& state) {
  if (settings_.show_output) out_.write(results_section(state.successes, "successes"));
  // Any failed check, one failed for time included, brings the failures section (whose lists
  // hold no time-limit failures: this format has no section of its own for them).
  if (state.failed > 0) out_.write(results_section(state.failures, "failures"));
  out_.write(summary_text(state, settings_.palette));
  // The reason is printed only when a lone ignored check was the whole run.
  if (state.total == 1 && state.ignored == 1 && ignored_ != nullptr && ignored_->ignore_message) {
    out_.write(qel_harness::format("test: {}, ignore_message: {}\n\n", ignored_->name,
                                   *ignored_->ignore_message));
  }
  if (auto flushed = out_.flush(); !flushed) return std::unexpected(flushed.error());
  return state.failed == 0;
}

}  // namespace qel_harness::detail
