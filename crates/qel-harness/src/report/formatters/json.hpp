// The JSON report: one object per line for each event.
#pragma once

#include "report/formatter.hpp"
#include "report/output.hpp"

namespace qel_harness::detail {

class JsonFormatter final : public Formatter {
 public:
  /// `show_output`: passed checks carry their captured output too.
  JsonFormatter(Output& out, bool show_output) : out_(out), show_output_(show_output) {}

  Written write_run_start(std::size_t check_count,
                          std::optional<std::uint64_t> shuffle_seed) override;
  Written write_check_start(const CheckDescriptor& desc) override;
  Written write_timeout(const CheckDescriptor& desc) override;
  Written write_result(const CompletedCheck& check, const RunState& state) override;
  std::expected<bool, std::error_code> write_run_finish(const RunState& state) override;

 private:
  Output& out_;
  bool show_output_;
};

}  // namespace qel_harness::detail
