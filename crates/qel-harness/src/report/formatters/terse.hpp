// The terse report: one character per check, a line per failure, then the pretty run end.
#pragma once

#include "report/formatter.hpp"
#include "report/formatters/pretty.hpp"
#include "report/output.hpp"

namespace qel_harness::detail {

/// Characters per progress line, so a line of dots fits a wide terminal with its counter.
inline constexpr std::size_t TERSE_LINE_WIDTH = 87;

class TerseFormatter final : public Formatter {
 public:
  TerseFormatter(Output& out, PrettySettings settings)
      : out_(out), settings_(std::move(settings)) {}

  Written write_run_start(std::size_t check_count,
                          std::optional<std::uint64_t> shuffle_seed) override;
  Written write_check_start(const CheckDescriptor& desc) override;
  Written write_timeout(const CheckDescriptor& desc) override;
  Written write_result(const CompletedCheck& check, const RunState& state) override;
  std::expected<bool, std::error_code> write_run_finish(const RunState& state) override;

 private:
  // " {reported}/{total}\n", ending the current line of characters.
  void write_progress();

  Output& out_;
  PrettySettings settings_;
  std::size_t total_ = 0;
  std::size_t reported_ = 0;
  std::size_t column_ = 0;                    // characters on the current line
  const CheckDescriptor* ignored_ = nullptr;  // the last check reported ignored
};

}  // namespace qel_harness::detail
