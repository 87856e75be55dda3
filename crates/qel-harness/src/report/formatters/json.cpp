/*
 * Turns each event of a run into one JSON object on its own line and flushes it at once, so a
 * reader can follow the run while it is going on. Names, captured output and messages pass through
 * json_string, which supplies their quotes, while times pass through json_number. Nothing is
 * remembered between events: the closing line takes its counts from the RunState it is given.
 */
#include "report/formatters/json.hpp"

#include <qel_harness/format.hpp>

#include "report/json_text.hpp"

namespace qel_harness::detail {
namespace {

// The three failing kinds share one word; write_result tells two of them apart by adding a message
// or a reason.
std::string_view event_word(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Ok: return "ok";
    case OutcomeKind::Ignored: return "ignored";
    case OutcomeKind::Failed:
    case OutcomeKind::FailedWithMessage:
    case OutcomeKind::TimeFailed: break;
  }
  return "failed";
}

}  // namespace

Formatter::Written JsonFormatter::write_run_start(std::size_t check_count,
                                                  std::optional<std::uint64_t> shuffle_seed) {
  // The fragment brings its own leading comma, so an unshuffled run simply omits the field; seed 7
  // gives `, "shuffle_seed": 7`.
  const std::string seed =
      shuffle_seed ? qel_harness::format(", \"shuffle_seed\": {}", *shuffle_seed) : std::string();
  // The pattern doubles its literal braces because format reads a single one as the start of a
  // placeholder.
  return out_.write_flushed(qel_harness::format(
      "{{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": {}{} }}\n", check_count,
      seed));
}

Formatter::Written JsonFormatter::write_check_start(const CheckDescriptor& desc) {
  return out_.write_flushed(qel_harness::format(
      "{{ \"type\": \"test\", \"event\": \"started\", \"name\": {} }}\n", json_string(desc.name)));
}

Formatter::Written JsonFormatter::write_timeout(const CheckDescriptor& desc) {
  return out_.write_flushed(qel_harness::format(
      "{{ \"type\": \"test\", \"event\": \"timeout\", \"name\": {} }}\n", json_string(desc.name)));
}

Formatter::Written JsonFormatter::write_result(const CompletedCheck& check, const RunState&) {
  const OutcomeKind kind = check.outcome.kind;
  std::string line = qel_harness::format("{{ \"type\": \"test\", \"name\": {}, \"event\": \"{}\"",
                                         json_string(check.desc->name), event_word(kind));
  if (check.exec_time) line += ", \"exec_time\": " + json_number(seconds_of(*check.exec_time));
  // Failed and ignored checks show any output they have; passed ones need show_output_ as well.
  if (!check.output.empty() && (kind != OutcomeKind::Ok || show_output_)) {
    line += ", \"stdout\": " + json_string(check.output);
  }
  if (kind == OutcomeKind::FailedWithMessage) {
    line += ", \"message\": " + json_string(check.outcome.message);
  } else if (kind == OutcomeKind::Ignored && check.desc->ignore_message) {
    line += ", \"message\": " + json_string(*check.desc->ignore_message);
  } else if (kind == OutcomeKind::TimeFailed) {
    line += ", \"reason\": \"time limit exceeded\"";
  }
  line += " }\n";
  return out_.write_flushed(line);
}

std::expected<bool, std::error_code> JsonFormatter::write_run_finish(const RunState& state) {
  const bool success = state.failed == 0;
  const std::string time =
      state.exec_time ? ", \"exec_time\": " + json_number(seconds_of(*state.exec_time)) : "";
  auto written = out_.write_flushed(
      qel_harness::format("{{ \"type\": \"suite\", \"event\": \"{}\", \"passed\": {}, "
                          "\"failed\": {}, \"ignored\": {}, \"measured\": {}, "
                          "\"filtered_out\": {}{} }}\n",
                          success ? "ok" : "failed", state.passed, state.failed, state.ignored,
                          state.measured, state.filtered_out, time));
  // A write error takes precedence over the verdict, so false always means failed checks.
  if (!written) return std::unexpected(written.error());
  return success;
}

}  // namespace qel_harness::detail
