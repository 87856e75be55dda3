/*
 * Gathers the results of a run in memory and turns them into XML at its end. The start event
 * writes just the XML declaration, each result is then stored, and the end event builds the suite
 * element with one testcase per stored result that was not ignored. The suite's counts come from
 * the RunState, not from the stored results.
 */
#include "report/formatters/junit.hpp"

#include <qel_harness/format.hpp>

#include "report/json_text.hpp"
#include "report/xml_text.hpp"

namespace qel_harness::detail {

std::pair<std::string, std::string> junit_names(const CheckDescriptor& desc) {
  std::string_view kind_word;
  switch (desc.kind) {
    case CheckKind::Integration: return {"integration", std::string(desc.name)};
    case CheckKind::Unknown: return {"unknown", std::string(desc.name)};
    case CheckKind::Doc: kind_word = "doc"; break;
    case CheckKind::Unit: kind_word = "unit"; break;
  }
  // A unit check "a::b::c" becomes class "a::b" and name "c"; a plain "c" becomes class "unit" and
  // name "c".
  const auto cut = desc.name.rfind("::");
  if (cut == std::string_view::npos) return {std::string(kind_word), std::string(desc.name)};
  return {std::string(desc.name.substr(0, cut)), std::string(desc.name.substr(cut + 2))};
}

Formatter::Written JunitFormatter::write_run_start(std::size_t, std::optional<std::uint64_t>) {
  return out_.write_flushed(R"(<?xml version="1.0" encoding="UTF-8"?>)");
}

// Nothing is written while checks run: the document needs the final counts first.
Formatter::Written JunitFormatter::write_check_start(const CheckDescriptor&) { return {}; }
Formatter::Written JunitFormatter::write_timeout(const CheckDescriptor&) { return {}; }

Formatter::Written JunitFormatter::write_result(const CompletedCheck& check, const RunState&) {
  // The copy holds the outcome and output, but desc is still a pointer, so the descriptors must
  // live until write_run_finish has read them.
  results_.push_back(check);
  return {};
}

std::expected<bool, std::error_code> JunitFormatter::write_run_finish(const RunState& state) {
  std::string doc = qel_harness::format(
      R"(<testsuites><testsuite name="test" package="test" id="0" errors="0" failures="{}" tests="{}" skipped="{}" >)",
      state.failed, state.total, state.ignored);
  for (const auto& check : results_) {
    const OutcomeKind kind = check.outcome.kind;
    // Ignored checks appear only in the suite's skipped count.
    if (kind == OutcomeKind::Ignored) continue;
    const auto [class_name, case_name] = junit_names(*check.desc);
    const std::string time = check.exec_time ? json_number(seconds_of(*check.exec_time)) : "0";
    // The tag is left open here: each case below ends it with "/>" when it has no children, or
    // with ">" followed by them and the closing tag.
    doc += qel_harness::format(R"(<testcase classname="{}" name="{}" time="{}")",
                               xml_attribute(class_name), xml_attribute(case_name), time);
    const std::string system_out =
        check.output.empty() ? "" : "<system-out>" + junit_cdata(check.output) + "</system-out>";
    switch (kind) {
      case OutcomeKind::Ok:
        doc += show_output_ && !system_out.empty() ? ">" + system_out + "</testcase>" : "/>";
        break;
      case OutcomeKind::TimeFailed: doc += R"(><failure type="timeout"/></testcase>)"; break;
      case OutcomeKind::FailedWithMessage:
        doc += qel_harness::format(R"(><failure message="{}" type="assert"/>)",
                                   xml_attribute(check.outcome.message));
        doc += system_out + "</testcase>";
        break;
      // Ignored is named only to complete the switch, since the loop has already skipped it.
      case OutcomeKind::Failed:
      case OutcomeKind::Ignored:
      default: doc += R"(><failure type="assert"/>)" + system_out + "</testcase>"; break;
    }
  }
  doc += "<system-out/><system-err/></testsuite></testsuites>\n";
  auto written = out_.write_flushed(doc);
  if (!written) return std::unexpected(written.error());
  return state.failed == 0;
}

}  // namespace qel_harness::detail
