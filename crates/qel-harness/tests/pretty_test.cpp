// The pretty report, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "report/formatters/pretty.hpp"
#include "report_sink.hpp"

namespace {

using namespace std::chrono_literals;
using qel_harness::CheckDescriptor;
using qel_harness::ShouldFail;
namespace detail = qel_harness::detail;
using detail::OutcomeKind;

// Visible markers stand in for terminal escapes, so an expected string shows exactly where a
// colour starts and where `</>` ends it. Settings that leave the palette empty print the same text
// with no markers.
const detail::Palette COLOURS{"<r>", "<g>", "<y>", "<c>", "</>"};

// `ensure` is the switch that turns an excess into a failure. The pairs are warn and critical
// times; the checks built here are judged by the first pair, 50ms and 100ms.
detail::TimeOptions unit_thresholds(bool ensure) {
  return {ensure, {50ms, 100ms}, {500ms, 1000ms}, {500ms, 1000ms}};
}

struct Written {
  std::string text;
  bool success = false;
};

// Feeds `events` to a pretty report with `settings` and returns what it wrote, with what it
// held back flushed at the end, as the run does.
template <class Events>
Written write(detail::PrettySettings settings, Events events) {
  // Declared before `out` and `formatter` so that it is destroyed after them: the descriptor they
  // write to stays open for as long as they exist.
  MemoryFile file;
  detail::Output out(file.fd());
  detail::PrettyFormatter formatter(out, std::move(settings));
  Written written;
  // `&&` skips the flush when `events` returns false. A test of a failed run therefore also shows
  // that `write_run_finish` leaves nothing held back, since its text is complete without this
  // flush.
  written.success = events(formatter) && out.flush().has_value();
  written.text = file.contents();
  return written;
}

// The tests pass string literals, whose characters live for the whole program, so the name stays
// valid however the descriptor holds it.
CheckDescriptor named(std::string_view name) {
  CheckDescriptor desc;
  desc.name = name;
  return desc;
}

// Only a count of exactly 1 takes the singular; 0 is plural. The seed in the last case is 2^64 -
// 1, which would come out as -1 if it were printed as a signed number.
TEST(PrettyReport, Header) {
  struct Case {
    std::size_t count;
    std::optional<std::uint64_t> seed;
    std::string text;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {0, std::nullopt, "\nrunning 0 tests\n"},
      {1, std::nullopt, "\nrunning 1 test\n"},
      {4, std::nullopt, "\nrunning 4 tests\n"},
      {4, 18446744073709551615u, "\nrunning 4 tests (shuffle seed: 18446744073709551615)\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto written = write(
        {}, [&](detail::Formatter& f) { return f.write_run_start(c.count, c.seed).has_value(); });
    EXPECT_EQ(written.text, c.text);
  }
}

// Feeds one start and one result per case and compares the whole line. The outcome is handed in
// directly, so these cases test wording and colour, not how an outcome is decided.
TEST(PrettyReport, ResultLines) {
  auto should_fail = named("tests::a");
  should_fail.should_fail = ShouldFail::yes_with("x");
  auto compile_fail = named("tests::a");
  compile_fail.build_fail = true;
  auto compile = named("tests::a");
  compile.build_only = true;
  // Carries both marks: the expected line has no " - should panic", because the mode is left out
  // once a check is ignored.
  auto ignored_should_fail = named("tests::a");
  ignored_should_fail.ignore = true;
  ignored_should_fail.should_fail = ShouldFail::yes();
  // Has a reason but leaves `ignore` unset. The word "ignored" comes from the outcome kind passed
  // with the result; the descriptor supplies just the text after the comma.
  auto with_reason = named("tests::a");
  with_reason.ignore_message = "needs a device";
  const auto plain = named("tests::a");

  struct Case {
    const char* name;
    // Points at the descriptors above, which several cases share, so they have to outlive `cases`.
    const CheckDescriptor* desc;
    OutcomeKind kind;
    std::optional<std::chrono::nanoseconds> time;
    detail::PrettySettings settings;
    std::string text;
  };
  // The members are the palette, whether several threads run, whether successes are listed, and
  // the time limits. The thread flag changes when text is written, not the finished line, so the
  // first two cases expect the same text.
  const detail::PrettySettings one{};
  const detail::PrettySettings several{{}, true, false, std::nullopt};
  const detail::PrettySettings coloured{COLOURS, true, false, std::nullopt};
  // A time is coloured from its threshold upwards: 12ms has no colour, 50ms is already yellow and
  // 100ms already red. The colour wraps the space before the time too. The outcome stays "ok" at
  // 100ms because the formatter doesn't turn it into a failure.
  const detail::PrettySettings timed{COLOURS, true, false, unit_thresholds(false)};
  // Times show three decimals and are rounded, not cut: 1999600us is 1.9996s and prints as 2.000s.
  const detail::PrettySettings timed_plain{{}, true, false, unit_thresholds(false)};
  // clang-format off
  const std::vector<Case> cases = {
      {"one thread", &plain, OutcomeKind::Ok, {}, one, "test tests::a ... ok\n"},
      {"several threads", &plain, OutcomeKind::Ok, {}, several, "test tests::a ... ok\n"},
      {"failed", &plain, OutcomeKind::Failed, {}, several, "test tests::a ... FAILED\n"},
      {"failed with message", &plain, OutcomeKind::FailedWithMessage, {}, several,
       "test tests::a ... FAILED\n"},
      {"time limit", &plain, OutcomeKind::TimeFailed, {}, several,
       "test tests::a ... FAILED (time limit exceeded)\n"},
      {"ignored", &plain, OutcomeKind::Ignored, {}, several, "test tests::a ... ignored\n"},
      {"ignored with reason", &with_reason, OutcomeKind::Ignored, {}, several,
       "test tests::a ... ignored, needs a device\n"},
      {"should fail", &should_fail, OutcomeKind::Ok, {}, several,
       "test tests::a - should panic ... ok\n"},
      {"compile fail", &compile_fail, OutcomeKind::Ok, {}, several,
       "test tests::a - compile fail ... ok\n"},
      {"compile", &compile, OutcomeKind::Ok, {}, several, "test tests::a - compile ... ok\n"},
      {"ignored check has no mode", &ignored_should_fail, OutcomeKind::Ignored, {}, several,
       "test tests::a ... ignored\n"},
      {"green ok", &plain, OutcomeKind::Ok, {}, coloured, "test tests::a ... <g>ok</>\n"},
      {"red failure", &plain, OutcomeKind::Failed, {}, coloured, "test tests::a ... <r>FAILED</>\n"},
      {"red time limit", &plain, OutcomeKind::TimeFailed, {}, coloured,
       "test tests::a ... <r>FAILED (time limit exceeded)</>\n"},
      {"yellow ignored", &with_reason, OutcomeKind::Ignored, {}, coloured,
       "test tests::a ... <y>ignored, needs a device</>\n"},
      {"time below warn", &plain, OutcomeKind::Ok, 12ms, timed, "test tests::a ... <g>ok</> <0.012s>\n"},
      {"time at warn", &plain, OutcomeKind::Ok, 50ms, timed, "test tests::a ... <g>ok</><y> <0.050s></>\n"},
      {"time at critical", &plain, OutcomeKind::Ok, 100ms, timed,
       "test tests::a ... <g>ok</><r> <0.100s></>\n"},
      {"time without colour", &plain, OutcomeKind::Ok, 2500ms, timed_plain,
       "test tests::a ... ok <2.500s>\n"},
      {"time rounds", &plain, OutcomeKind::Ok, 1999600us, timed_plain, "test tests::a ... ok <2.000s>\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = write(c.settings, [&](detail::Formatter& f) {
      // The last member is the captured output. It is empty because output belongs to the sections
      // at the end of the run, not to the result line.
      detail::CompletedCheck done{c.desc, {c.kind}, c.time, {}};
      return f.write_check_start(*c.desc).has_value() && f.write_result(done, {}).has_value();
    });
    EXPECT_EQ(written.text, c.text);
  }
}

// One check at a time: the head goes out before the check runs, its result with the next
// head, so that each check costs one write.
TEST(PrettyReport, OneThreadWritesEachResultWithTheNextHead) {
  // Set up by hand instead of through `write`, because the test has to read the file between
  // events, before any final flush.
  MemoryFile file;
  detail::Output out(file.fd());
  detail::PrettyFormatter formatter(out, {});
  const auto a = named("tests::a");
  const auto b = named("tests::b");
  ASSERT_TRUE(formatter.write_check_start(a).has_value());
  EXPECT_EQ(file.contents(), "test tests::a ... ");
  ASSERT_TRUE(formatter.write_result({&a, {OutcomeKind::Ok}, {}, {}}, {}).has_value());
  // Unchanged: the result has been accepted but is still held in `out`.
  EXPECT_EQ(file.contents(), "test tests::a ... ");
  ASSERT_TRUE(formatter.write_check_start(b).has_value());
  EXPECT_EQ(file.contents(), "test tests::a ... ok\ntest tests::b ... ");
  // No further head follows to carry this result out, so `write_run_finish` has to write it ahead
  // of the summary.
  ASSERT_TRUE(formatter.write_result({&b, {OutcomeKind::Failed}, {}, {}}, {}).has_value());
  detail::RunState state;
  state.passed = state.failed = 1;
  ASSERT_TRUE(formatter.write_run_finish(state).has_value());
  // Compares the beginning alone, up to the two counts set above. With `failures` empty no list of
  // failures is printed, yet the failed count still makes the verdict FAILED.
  EXPECT_TRUE(file.contents().starts_with(
      "test tests::a ... ok\ntest tests::b ... FAILED\n\ntest result: FAILED. 1 passed; 1 failed;"))
      << file.contents();
}

// The warning is a complete line of its own and needs no head before it. The 60 seconds are fixed
// text that has to agree with the delay `LongRunningWatch` uses.
TEST(PrettyReport, LongRunningWarning) {
  const auto desc = named("tests::slow");
  const auto written =
      write({}, [&](detail::Formatter& f) { return f.write_timeout(desc).has_value(); });
  EXPECT_EQ(written.text, "test tests::slow has been running for over 60 seconds\n");
}

// The 2 filtered out checks are not part of the total: 3 passed and 1 ignored make up the 4. The
// time is rounded to two decimals, so 1.23456789s prints as 1.23s.
TEST(PrettyReport, AllPassedSummary) {
  detail::RunState state;
  state.total = 4;
  state.passed = 3;
  state.ignored = 1;
  state.filtered_out = 2;
  state.exec_time = 1234567890ns;
  // Returns the verdict itself rather than `has_value()`, so `success` tells here whether the run
  // passed.
  const auto plain = write({}, [&](detail::Formatter& f) { return *f.write_run_finish(state); });
  EXPECT_TRUE(plain.success);
  EXPECT_EQ(plain.text,
            "\ntest result: ok. 3 passed; 0 failed; 1 ignored; 0 measured; 2 filtered out; "
            "finished in 1.23s\n\n");
  // Colour goes around the verdict word alone; the full stop and the counts stay outside it.
  const auto coloured = write({COLOURS, false, false, std::nullopt},
                              [&](detail::Formatter& f) { return *f.write_run_finish(state); });
  EXPECT_EQ(coloured.text,
            "\ntest result: <g>ok</>. 3 passed; 0 failed; 1 ignored; 0 measured; 2 filtered out; "
            "finished in 1.23s\n\n");
}

// Output blocks keep completion order (c, then a), while the name lists are sorted by byte value,
// which puts `B` before `a`. A check that printed nothing gets no block but is still listed.
TEST(PrettyReport, SectionsOfFailuresSuccessesAndTimeLimits) {
  const auto a = named("tests::a");
  const auto b = named("tests::B");
  const auto c = named("tests::c");
  const auto d = named("tests::d");
  const auto e = named("tests::e");
  detail::RunState state;
  state.total = 5;
  state.passed = 1;
  state.failed = 4;
  // Exactly half a hundredth of a second, which is rounded up to 0.01s.
  state.exec_time = 5ms;
  // Completion order: c before B; B printed nothing; a's output is not valid UTF-8.
  state.failures = {{&c, "c said\n"}, {&b, ""}, {&a, "bad \xff byte\nnote: a note"}};
  // One newline is added after each output. "d said\n" is thus followed by a blank line, while a's
  // note, which has no newline of its own, merely has its line ended. The byte \xff is replaced by
  // U+FFFD, written as ef bf bd.
  state.successes = {{&d, "d said\n"}};
  // Counted among the 4 failed, beside the three in `failures`, but printed under its own heading.
  state.time_failures = {{&e, ""}};
  const auto written = write({{}, true, true, unit_thresholds(true)},
                             [&](detail::Formatter& f) { return *f.write_run_finish(state); });
  EXPECT_FALSE(written.success);
  EXPECT_EQ(written.text,
            "\nsuccesses:\n"
            "\n---- tests::d stdout ----\nd said\n\n"
            "\nsuccesses:\n    tests::d\n"
            "\nfailures:\n"
            "\n---- tests::c stdout ----\nc said\n\n"
            "---- tests::a stdout ----\nbad \xef\xbf\xbd byte\nnote: a note\n"
            "\nfailures:\n    tests::B\n    tests::a\n    tests::c\n"
            "\nfailures (time limit exceeded):\n"
            "\nfailures (time limit exceeded):\n    tests::e\n"
            "\ntest result: FAILED. 1 passed; 4 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.01s\n\n");
}

// The heading appears twice, once for the output blocks and once for the names, even when there is
// no block to put between them.
TEST(PrettyReport, FailuresWithoutOutputHaveNoOutputBlock) {
  const auto a = named("tests::a");
  detail::RunState state;
  state.failed = 1;
  state.failures = {{&a, ""}};
  // Set explicitly, because the time is optional: a zero that is present still prints as 0.00s.
  state.exec_time = 0ns;
  const auto written = write({}, [&](detail::Formatter& f) { return *f.write_run_finish(state); });
  EXPECT_EQ(written.text,
            "\nfailures:\n\nfailures:\n    tests::a\n"
            "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
}

TEST(PrettyReport, WriteErrorsReachTheCaller) {
  // -1 is never an open descriptor, so a write to it fails with EBADF.
  detail::Output out(-1);
  detail::PrettyFormatter formatter(out, {});
  // The error has to come back from this very call, which shows that the header is written at once
  // and not held for a later flush.
  const auto started = formatter.write_run_start(1, std::nullopt);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), std::error_code(EBADF, std::system_category()));
  // No value at all, as opposed to the value false, which would mean that the report was written
  // and the run had failed.
  EXPECT_FALSE(formatter.write_run_finish({}).has_value());
}

}  // namespace
