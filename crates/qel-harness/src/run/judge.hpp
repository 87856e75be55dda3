// Judging a check by how its entry ended and what its descriptor expects.
#pragma once

#include <string>
#include <string_view>

#include <qel_harness/check.hpp>

#include "report/formatter.hpp"

namespace qel_harness::detail {

/// How a check's entry ended.
struct RunEnd {
  enum class Kind : std::uint8_t {
    Returned,          // returned success
    Failed,            // stopped with a failure, or returned a failure text
    FailedWithoutText  // stopped with a value that carries no text
  };
  Kind kind = Kind::Returned;
  std::string text{};  // the failure text, or for FailedWithoutText the value's type name
};

/// The outcome of a check that ended as `end`, by the should-fail rules of `desc`.
[[nodiscard]] Outcome judge(const CheckDescriptor& desc, const RunEnd& end);

/// Whether `text` is the failure text of a non-zero termination value (`termination_result`),
/// which tells nothing the report does not: it is not written as the check's error.
[[nodiscard]] bool is_termination_text(std::string_view text);

/// The outcome once the check's thread has ended; a thread that failed after its check was
/// judged ok turns the outcome into a failure.
[[nodiscard]] Outcome judge_joined(Outcome outcome, bool thread_failed);

}  // namespace qel_harness::detail
