// The JUnit XML report: the header at the start, the whole document at the end.
#pragma once

#include <vector>

#include "report/formatter.hpp"
#include "report/output.hpp"

namespace qel_harness::detail {

class JunitFormatter final : public Formatter {
 public:
  /// `show_output`: passed checks carry their captured output too.
  JunitFormatter(Output& out, bool show_output) : out_(out), show_output_(show_output) {}

  Written write_run_start(std::size_t check_count,
                          std::optional<std::uint64_t> shuffle_seed) override;
  Written write_check_start(const CheckDescriptor& desc) override;
  Written write_timeout(const CheckDescriptor& desc) override;
  Written write_result(const CompletedCheck& check, const RunState& state) override;
  std::expected<bool, std::error_code> write_run_finish(const RunState& state) override;

 private:
  Output& out_;
  bool show_output_;
  std::vector<CompletedCheck> results_;  // completion order
};

/// The class name and test name of a check in the report: for unit and doc checks the
/// parts before and after the last "::" (the kind's word when there is none), for
/// integration and unknown checks the kind's word and the full name.
[[nodiscard]] std::pair<std::string, std::string> junit_names(const CheckDescriptor& desc);

}  // namespace qel_harness::detail
