// Check selection by filters and markings, and the seeded shuffle order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/selection.hpp"
#include "cli/shuffle.hpp"

namespace qel_harness::detail {
namespace {

// Builds small tables of named checks and pins which ones select_checks keeps, in what order and
// with which ignore flags, then pins the orders that shuffle_checks gives for fixed seeds. The
// helpers build on each other: check sets only a name, table lists four such checks, marked_table
// appends two marked ones, and names turns a result back into strings to compare. Selection runs
// on marked_table and the pinned shuffles on table.
CheckDescriptor check(std::string_view name) {
  CheckDescriptor desc;
  desc.name = name;
  return desc;
}

// The four self-checks, plus one ignored check and one that should fail.
std::vector<CheckDescriptor> table() {
  // The selection test repeats these strings, and the pinned shuffle orders depend on them and on
  // their sequence, so an edit here means new expectations in both.
  std::vector<CheckDescriptor> t = {
      check("tests::decodes_every_qel21_exception_type"),
      check("tests::detects_reused_host_transfer_storage"),
      check("tests::framing_marks_final_packet"),
      check("tests::host_batch_ranges_support_parallel_and_legacy_calls")};
  return t;
}

std::vector<CheckDescriptor> marked_table() {
  auto t = table();
  auto ignored = check("extra::slow");
  ignored.ignore = true;
  auto failing = check("extra::must_fail");
  failing.should_fail = ShouldFail::yes();
  t.push_back(ignored);
  t.push_back(failing);
  return t;
}

std::vector<std::string> names(const std::vector<CheckDescriptor>& checks) {
  std::vector<std::string> out;
  for (const auto& d : checks) out.emplace_back(d.name);
  return out;
}

TEST(SelectChecks, FiltersSkipsAndMarkingsKeepTableOrder) {
  struct Case {
    std::string_view name;
    std::function<void(RunOptions&)> options;
    std::vector<std::string> selected;
    std::vector<bool> ignore;  // of the selected, when it matters
  };
  const std::string d = "tests::decodes_every_qel21_exception_type";
  const std::string r = "tests::detects_reused_host_transfer_storage";
  const std::string f = "tests::framing_marks_final_packet";
  const std::string h = "tests::host_batch_ranges_support_parallel_and_legacy_calls";
  // clang-format off
  const std::vector<Case> cases = {
      {"no filter keeps all",
       [](RunOptions&) {},
       {d, r, f, h, "extra::slow", "extra::must_fail"},
       {}},
      {"substring", [](RunOptions& o) { o.filters = {"framing"}; }, {f}, {}},
      {"any of several filters",
       [](RunOptions& o) {
         // Results follow the table, not the filters: "host_batch" comes first here, yet the check
         // matched by "decodes" is expected first.
         o.filters = {"host_batch", "decodes"};
       },
       {d, h},
       {}},
      {"exact needs the whole name",
       [](RunOptions& o) {
         // The same text selects one check as a substring; as an exact name it equals none.
         o.filters = {"framing"};
         o.filter_exact = true;
       },
       {},
       {}},
      {"exact whole name",
       [&](RunOptions& o) {
         o.filters = {f};
         o.filter_exact = true;
       },
       {f},
       {}},
      {"skip by substring drops both host names",
       [](RunOptions& o) {
         // The filter drops both extra checks; the skip then removes the two names containing
         // "host", leaving two of six.
         o.filters = {"tests::"};
         o.skip = {"host"};
       },
       {d, f},
       {}},
      {"skip exact",
       [&](RunOptions& o) {
         // Exact matching governs skips too: "host" equals no whole name, so only the check named
         // in full goes.
         o.skip = {"host", r};
         o.filter_exact = true;
       },
       {d, f, h, "extra::slow", "extra::must_fail"},
       {}},
      {"exclude should fail",
       [](RunOptions& o) { o.exclude_should_panic = true; },
       {d, r, f, h, "extra::slow"},
       {}},
      {"ignored only, cleared",
       [](RunOptions& o) { o.run_ignored = RunIgnored::Only; },
       {"extra::slow"},
       {false}},
      {"include ignored clears",
       [](RunOptions& o) {
         // Both flags are expected false, but only the first was set in the table; the second
         // check is marked as should-fail, not ignored.
         o.filters = {"extra"};
         o.run_ignored = RunIgnored::Yes;
       },
       {"extra::slow", "extra::must_fail"},
       {false, false}},
      {"ignored stays marked by default",
       [](RunOptions& o) { o.filters = {"slow"}; },
       {"extra::slow"},
       {true}},
  };
  // clang-format on
  const auto t = marked_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case keep one case's settings out of the next.
    RunOptions options;
    c.options(options);
    const Selection s = select_checks(t, options);
    EXPECT_EQ(names(s.checks), c.selected);
    // The count covers every dropped check, whatever dropped it: six in the table and two selected
    // gives 4.
    EXPECT_EQ(s.filtered_out, t.size() - c.selected.size());
    // An empty ignore list compares no flags. The second bound prevents indexing past a selection
    // that came out too short, since a failed EXPECT_EQ above does not stop the test.
    for (std::size_t i = 0; i < c.ignore.size() && i < s.checks.size(); ++i)
      EXPECT_EQ(s.checks[i].ignore, c.ignore[i]);
  }
}

// Orders worked out apart from this code, from the documented byte encodings.
TEST(Shuffle, SeedsPinTheOrder) {
  auto first = table();
  shuffle_checks(first, 0);
  EXPECT_EQ(names(first), (std::vector<std::string>{
                              "tests::host_batch_ranges_support_parallel_and_legacy_calls",
                              "tests::framing_marks_final_packet",
                              "tests::detects_reused_host_transfer_storage",
                              "tests::decodes_every_qel21_exception_type",
                          }));
  auto second = table();
  shuffle_checks(second, 12345);
  EXPECT_EQ(names(second), (std::vector<std::string>{
                               "tests::framing_marks_final_packet",
                               "tests::host_batch_ranges_support_parallel_and_legacy_calls",
                               "tests::detects_reused_host_transfer_storage",
                               "tests::decodes_every_qel21_exception_type",
                           }));
  // The same seed and names give the same order whatever the machine or the run.
  auto again = table();
  // Shuffling works in place, so the repeat has to start from a new table rather than from the
  // already shuffled one.
  shuffle_checks(again, 12345);
  EXPECT_EQ(names(again), names(second));
}

TEST(Shuffle, SeedComesFromOptionsThenTheClock) {
  RunOptions options;
  // With shuffling off there is no seed, even though a clock value is passed.
  EXPECT_EQ(shuffle_seed_for(options, 99), std::nullopt);
  options.shuffle = true;
  EXPECT_EQ(shuffle_seed_for(options, 99), 99u);
  // Shuffling is still on from the step above, so this shows an explicit seed winning over the
  // clock's 99.
  options.shuffle_seed = 7;
  EXPECT_EQ(shuffle_seed_for(options, 99), 7u);
  std::vector<CheckDescriptor> one = {check("only")};
  shuffle_checks(one, 5);
  EXPECT_EQ(names(one), std::vector<std::string>{"only"});
  // Like the single check above, an empty list has nothing to reorder and must come back
  // unchanged.
  std::vector<CheckDescriptor> none;
  shuffle_checks(none, 5);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qel_harness::detail
