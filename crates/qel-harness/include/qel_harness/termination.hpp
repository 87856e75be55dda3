// What a check function may return, and the adapter that turns it into a check result.
#pragma once

#include <string>
#include <type_traits>

#include <qel_harness/check.hpp>

namespace qel_harness {

/// A termination value: a check that returns one passes with status 0 and fails otherwise.
struct ExitStatus {
  int code = 0;
};

/// Success for status 0; otherwise the failure text "the test returned a termination value
/// with a non-zero status code ({code}) which indicates a failure".
[[nodiscard]] CheckResult termination_result(ExitStatus status);

/// The `run` entry of a check table for check function `Check`: calls it and adapts what it
/// returns (nothing, or an ExitStatus). A failed assertion leaves it as a `Panic`.
template <auto Check>
CheckResult run_check() {
  using Returned = std::invoke_result_t<decltype(Check)>;
  if constexpr (std::is_void_v<Returned>) {
    Check();
    return {};
  } else {
    static_assert(std::is_same_v<Returned, ExitStatus>,
                  "a check returns nothing or a qel_harness::ExitStatus");
    return termination_result(Check());
  }
}

}  // namespace qel_harness
