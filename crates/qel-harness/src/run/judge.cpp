#include "run/judge.hpp"

#include <qel_harness/termination.hpp>
#include <qel_text/quote.hpp>

namespace qel_harness {

CheckResult termination_result(ExitStatus status) {
  if (status.code == 0) return {};
  return std::unexpected("the test returned a termination value with a non-zero status code (" +
                         std::to_string(status.code) + ") which indicates a failure");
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
  if (end.kind == RunEnd::Kind::FailedWithoutText) {
    return failed_with("expected panic with string value,\n found non-string value: `" + end.text +
                       "`\n     expected substring: " + qel_text::quoted(expect.expected));
  }
  if (end.text.find(expect.expected) != std::string::npos) return {OutcomeKind::Ok};
  return failed_with(
      "panic did not contain expected string\n      panic message: " + qel_text::quoted(end.text) +
      "\n expected substring: " + qel_text::quoted(expect.expected));
}

Outcome judge_joined(Outcome outcome, bool thread_failed) {
  if (thread_failed && outcome.kind == OutcomeKind::Ok) {
    return failed_with("panicked after reporting success");
  }
  return outcome;
}

}  // namespace qel_harness::detail
