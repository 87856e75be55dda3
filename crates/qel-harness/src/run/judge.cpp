/*
 * Turns the way a check ended into its outcome, and both writes and recognises the failure text of
 * a non-zero exit status. judge applies the descriptor's should-fail rules on the thread that ran
 * the check; after the join, judge_joined lets a failed thread overturn a pass. None of these
 * functions keeps state between calls.
 */
#include "run/judge.hpp"

#include <qel_harness/termination.hpp>
#include <qel_text/quote.hpp>

namespace qel_harness {

namespace {

// Shared by termination_result and is_termination_text, so a change of wording reaches both.
constexpr std::string_view TERMINATION_HEAD =
    "the test returned a termination value with a non-zero status code (";
constexpr std::string_view TERMINATION_TAIL = ") which indicates a failure";

}  // namespace

CheckResult termination_result(ExitStatus status) {
  if (status.code == 0) return {};
  return std::unexpected(std::string(TERMINATION_HEAD) + std::to_string(status.code) +
                         std::string(TERMINATION_TAIL));
}

}  // namespace qel_harness

namespace qel_harness::detail {

namespace {

Outcome failed_with(std::string message) {
  return {OutcomeKind::FailedWithMessage, std::move(message)};
}

}  // namespace

Outcome judge(const CheckDescriptor& desc, const RunEnd& end) {
  using Mode = ShouldFail::Mode;
  const ShouldFail& expect = desc.should_fail;
  if (end.kind == RunEnd::Kind::Returned) {
    if (expect.mode == Mode::No) return {OutcomeKind::Ok};
    std::string message = "test did not panic as expected";
    if (!desc.source_path.empty()) {
      message += " at " + std::string(desc.source_path) + ":" + std::to_string(desc.start_line) +
                 ":" + std::to_string(desc.start_col);
    }
    return failed_with(std::move(message));
  }
  switch (expect.mode) {
    case Mode::No: return {OutcomeKind::Failed};
    case Mode::Yes: return {OutcomeKind::Ok};
    case Mode::YesWithMessage: break;
    default: return {OutcomeKind::Failed};
  }
  // Here the text is a type name, not a message, so this must come before the substring search:
  // expecting `int` would otherwise pass on a thrown int.
  if (end.kind == RunEnd::Kind::FailedWithoutText) {
    return failed_with("expected panic with string value,\n found non-string value: `" + end.text +
                       "`\n     expected substring: " + qel_text::quoted(expect.expected));
  }
  if (end.text.find(expect.expected) != std::string::npos) return {OutcomeKind::Ok};
  return failed_with(
      "panic did not contain expected string\n      panic message: " + qel_text::quoted(end.text) +
      "\n expected substring: " + qel_text::quoted(expect.expected));
}

bool is_termination_text(std::string_view text) {
  if (!text.starts_with(TERMINATION_HEAD) || !text.ends_with(TERMINATION_TAIL)) return false;
  // The tail's `)` occurs nowhere in the head, so the two cannot overlap and the suffix removed
  // below is in range. A status of 101 leaves `101`.
  std::string_view code = text.substr(TERMINATION_HEAD.size());
  code.remove_suffix(TERMINATION_TAIL.size());
  if (code.starts_with('-')) code.remove_prefix(1);
  return !code.empty() && code.find_first_not_of("0123456789") == std::string_view::npos;
}

Outcome judge_joined(Outcome outcome, bool thread_failed) {
  // An outcome that is already a failure keeps its own kind and message.
  if (thread_failed && outcome.kind == OutcomeKind::Ok) {
    return failed_with("panicked after reporting success");
  }
  return outcome;
}

}  // namespace qel_harness::detail
