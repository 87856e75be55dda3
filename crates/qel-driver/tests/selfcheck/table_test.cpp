// The generated self-check table against the source file it was generated from.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "selfcheck.hpp"

namespace {

// Reads the file named by the QEL_SELFCHECK_SOURCE macro into lines without their line breaks. A
// file that cannot be opened gives an empty vector rather than an error, so a caller has to check
// for that.
std::vector<std::string> source_lines() {
  std::ifstream file(QEL_SELFCHECK_SOURCE);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST(SelfcheckTable, HoldsTheFourChecksSortedByName) {
  std::vector<std::string_view> names;
  // The names keep the order of the table, so the comparison below checks the sorting as well as
  // the set.
  for (const auto& check : qel_driver::tests::CHECKS) names.push_back(check.name);
  const std::vector<std::string_view> expected = {
      "tests::decodes_every_qel21_exception_type",
      "tests::detects_reused_host_transfer_storage",
      "tests::framing_marks_final_packet",
      "tests::host_batch_ranges_support_parallel_and_legacy_calls",
  };
  EXPECT_EQ(names, expected);
}

TEST(SelfcheckTable, PositionsPointAtTheCheckFunctionNames) {
  const auto lines = source_lines();
  ASSERT_FALSE(lines.empty()) << "cannot read " << QEL_SELFCHECK_SOURCE;
  std::size_t markers = 0;
  for (const auto& line : lines) {
    // Counts the lines with a marker, so a check added to the source but absent from the table is
    // noticed.
    if (line.find("QEL_CHECK(") != std::string::npos) ++markers;
  }
  EXPECT_EQ(markers, qel_driver::tests::CHECKS.size());
  for (const auto& check : qel_driver::tests::CHECKS) {
    SCOPED_TRACE(std::string(check.name));
    // Drops the namespace: "tests::framing_marks_final_packet" leaves
    // "framing_marks_final_packet".
    const std::string_view function = check.name.substr(check.name.rfind("::") + 2);
    EXPECT_EQ(check.source_path, "crates/qel-driver/src/lib.cpp");
    // Every name starts at column 8, where the checks stand in their namespace.
    EXPECT_EQ(check.start_col, 8u);
    EXPECT_EQ(check.end_line, check.start_line);
    // Columns count from 1 and the end is exclusive. That 26-character name runs from column 8 to
    // 34, and index 33 of the line holds the opening parenthesis.
    EXPECT_EQ(check.end_col, check.start_col + function.size());
    // The marker is read from the line above, at index start_line - 2, which would wrap for a
    // smaller line number.
    ASSERT_GE(check.start_line, 2u);
    ASSERT_LE(check.start_line, lines.size());
    const std::string& line = lines[check.start_line - 1];
    ASSERT_GE(line.size(), check.end_col);
    EXPECT_EQ(line.substr(check.start_col - 1, function.size()), function);
    EXPECT_EQ(line[check.end_col - 1], '(');
    EXPECT_EQ(lines[check.start_line - 2], "  QEL_CHECK()");
    EXPECT_FALSE(check.ignore);
    EXPECT_FALSE(check.ignore_message.has_value());
    EXPECT_EQ(check.should_fail, qel_harness::ShouldFail::no());
    EXPECT_FALSE(check.build_fail);
    EXPECT_FALSE(check.build_only);
    EXPECT_EQ(check.kind, qel_harness::CheckKind::Unit);
    EXPECT_NE(check.run, nullptr);
  }
}

}  // namespace
