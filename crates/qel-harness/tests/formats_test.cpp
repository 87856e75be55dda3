// The JSON and JUnit reports and the listing, byte for byte, for a small run of every outcome.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/formatters/json.hpp"
#include "report/formatters/junit.hpp"
#include "report/formatters/terse.hpp"
#include "report/listing.hpp"
#include "report_sink.hpp"

namespace qel_harness::detail {
namespace {

using namespace std::chrono_literals;

// Fills just the name and the source path. The positions keep their defaults, which is why the
// listings below show line and column 0 for a descriptor made here.
CheckDescriptor check(std::string_view name) {
  CheckDescriptor d;
  d.name = name;
  d.source_path = "src/lib.cpp";
  return d;
}

// The results point into descs, so descs must not grow or be replaced once results is filled.
// Moving a SampleRun keeps these pointers good, since a moved vector keeps its elements in place;
// a copy's results would still point at the descriptors of the original.
struct SampleRun {
  std::vector<CheckDescriptor> descs;
  std::vector<CompletedCheck> results;
  RunState state;
};

// One check of each outcome, with awkward texts where they matter.
SampleRun sample_run() {
  SampleRun run;
  run.descs = {check("tests::passes"),  check("tests::prints_and_passes"),
               check("tests::fails"),   check("tests::fails_with_message"),
               check("tests::ignored"), check("tests::slow"),
               check("top_level")};
  // The result at index 4 carries no text of its own, so the reason that the JSON report prints
  // has to come from this descriptor.
  run.descs[4].ignore = true;
  run.descs[4].ignore_message = "needs \"hardware\"";
  // The name has no "::" and the kind is not the one the others have, so the JUnit report must
  // take the class name from the kind.
  run.descs[6].kind = CheckKind::Integration;
  const auto& d = run.descs;
  // Takes addresses of descriptors, so this step must follow the filling of descs.
  run.results = {
      {&d[0], {OutcomeKind::Ok, ""}, 1500us, ""},
      {&d[1], {OutcomeKind::Ok, ""}, 2ms, "hello\n"},
      {&d[2], {OutcomeKind::Failed, ""}, 250ms, "boom ]]> \x1b[31mred\x1b[0m\n"},
      {&d[3],
       {OutcomeKind::FailedWithMessage, "panic did not contain expected string\n<&>"},
       1s,
       ""},
      {&d[4], {OutcomeKind::Ignored, ""}, std::nullopt, ""},
      {&d[5], {OutcomeKind::TimeFailed, ""}, 3s, ""},
      {&d[6], {OutcomeKind::Ok, ""}, 0ns, ""},
  };
  // The counts are set by hand and must agree with the results above: 3 passed, 3 failed and 1
  // ignored make 7. The 2 filtered out come on top of the total, and the 4.25 s are a value of
  // their own, not the sum of the single times.
  run.state.total = 7;
  run.state.passed = 3;
  run.state.failed = 3;
  run.state.ignored = 1;
  run.state.filtered_out = 2;
  run.state.exec_time = 4'250'000'000ns;
  return run;
}

// Feeds the events of `run`; `after_start` looks at the report after the run start.
void report(
    Formatter& f, const SampleRun& run, const std::function<void()>& after_start = [] {}) {
  // 42 is the shuffle seed, which the JSON report repeats in its first line.
  EXPECT_TRUE(f.write_run_start(run.results.size(), 42).has_value());
  after_start();
  for (const auto& r : run.results) {
    EXPECT_TRUE(f.write_check_start(*r.desc).has_value());
    // The timeout event comes between the start and the result of the slow check, while it would
    // still be running in a real run.
    if (r.desc->name == "tests::slow") {
      EXPECT_TRUE(f.write_timeout(*r.desc).has_value());
    }
    EXPECT_TRUE(f.write_result(r, run.state).has_value());
  }
  // The finish call yields whether the run succeeded, here false because of the three failures.
  // The fallback of true makes a write error fail the last expectation too, instead of passing for
  // a failed run.
  const auto finished = f.write_run_finish(run.state);
  EXPECT_TRUE(finished.has_value());
  EXPECT_FALSE(finished.value_or(true));
}

// The literal is raw, so a \n within a line stands for the two characters of the JSON escape,
// while the real line breaks separate the events. Seconds are written without needless digits:
// 1500us becomes 0.0015 and 1s becomes 1. The ignored check has no duration and so no exec_time.
// With the flag false, the "hello" of the passed check is left out, but the output of the failed
// one is kept.
TEST(JsonReport, WritesOneObjectPerEvent) {
  const SampleRun run = sample_run();
  MemoryFile file;
  Output out(file.fd());
  JsonFormatter json(out, false);
  report(json, run);
  EXPECT_EQ(file.contents(),
            R"({ "type": "suite", "event": "started", "test_count": 7, "shuffle_seed": 42 }
{ "type": "test", "event": "started", "name": "tests::passes" }
{ "type": "test", "name": "tests::passes", "event": "ok", "exec_time": 0.0015 }
{ "type": "test", "event": "started", "name": "tests::prints_and_passes" }
{ "type": "test", "name": "tests::prints_and_passes", "event": "ok", "exec_time": 0.002 }
{ "type": "test", "event": "started", "name": "tests::fails" }
{ "type": "test", "name": "tests::fails", "event": "failed", "exec_time": 0.25, "stdout": "boom ]]> \u001b[31mred\u001b[0m\n" }
{ "type": "test", "event": "started", "name": "tests::fails_with_message" }
{ "type": "test", "name": "tests::fails_with_message", "event": "failed", "exec_time": 1, "message": "panic did not contain expected string\n<&>" }
{ "type": "test", "event": "started", "name": "tests::ignored" }
{ "type": "test", "name": "tests::ignored", "event": "ignored", "message": "needs \"hardware\"" }
{ "type": "test", "event": "started", "name": "tests::slow" }
{ "type": "test", "event": "timeout", "name": "tests::slow" }
{ "type": "test", "name": "tests::slow", "event": "failed", "exec_time": 3, "reason": "time limit exceeded" }
{ "type": "test", "event": "started", "name": "top_level" }
{ "type": "test", "name": "top_level", "event": "ok", "exec_time": 0 }
{ "type": "suite", "event": "failed", "passed": 3, "failed": 3, "ignored": 1, "measured": 0, "filtered_out": 2, "exec_time": 4.25 }
)");
}

TEST(JsonReport, ShowOutputAddsTheOutputOfPassedChecks) {
  const SampleRun run = sample_run();
  MemoryFile file;
  Output out(file.fd());
  JsonFormatter json(out, true);
  // Written without a run start before it: a result makes a complete line by itself.
  ASSERT_TRUE(json.write_result(run.results[1], run.state).has_value());
  EXPECT_EQ(file.contents(),
            "{ \"type\": \"test\", \"name\": \"tests::prints_and_passes\", \"event\": \"ok\", "
            "\"exec_time\": 0.002, "
            "\"stdout\": \"hello\\n\" }\n");
}

TEST(JsonReport, TextsOfTheTableThatAreNotUtf8StayReadable) {
  // A hand-written table may hold any bytes; a line that is not UTF-8 is lost to a reader.
  CheckDescriptor ignored = check("tests::bad\xff");
  // Three kinds of bad bytes are spread over the fields. The lone \xff gives one replacement
  // character (ef bf bd), the overlong pair \xc0\xaf gives two, and the encoded surrogate
  // \xed\xa0\x80 gives three: one for each byte that cannot be part of a valid sequence.
  ignored.ignore = true;
  ignored.ignore_message = "needs \xc0\xaf";
  ignored.source_path = "src/\xed\xa0\x80.cpp";
  const CompletedCheck result{&ignored, {OutcomeKind::Ignored, ""}, std::nullopt, ""};
  MemoryFile file;
  Output out(file.fd());
  JsonFormatter json(out, false);
  ASSERT_TRUE(json.write_check_start(ignored).has_value());
  ASSERT_TRUE(json.write_result(result, RunState{}).has_value());
  // The listing goes to the same file, so the single comparison below covers the event lines and
  // the discovery lines together.
  ASSERT_TRUE(write_listing(std::span(&ignored, 1), OutputFormat::Json, out, nullptr).has_value());
  EXPECT_EQ(
      file.contents(),
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::bad\xef\xbf\xbd\" }\n"
      "{ \"type\": \"test\", \"name\": \"tests::bad\xef\xbf\xbd\", \"event\": \"ignored\", "
      "\"message\": \"needs \xef\xbf\xbd\xef\xbf\xbd\" }\n"
      "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
      "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"tests::bad\xef\xbf\xbd\", "
      "\"ignore\": true, \"ignore_message\": \"needs \xef\xbf\xbd\xef\xbf\xbd\", "
      "\"source_path\": \"src/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.cpp\", \"start_line\": 0, "
      "\"start_col\": 0, \"end_line\": 0, \"end_col\": 0 }\n"
      "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, \"benchmarks\": 0, "
      "\"total\": 1, \"ignored\": 1 }\n");
}

TEST(JunitReport, WritesTheHeaderFirstAndTheDocumentAtTheEnd) {
  const SampleRun run = sample_run();
  MemoryFile file;
  Output out(file.fd());
  JunitFormatter junit(out, true);
  // Looks at the file right after the run start, when the XML declaration must be there and
  // nothing else: the attributes of the testsuite need totals that are known at the end.
  report(junit, run,
         [&] { EXPECT_EQ(file.contents(), R"(<?xml version="1.0" encoding="UTF-8"?>)"); });
  EXPECT_EQ(
      file.contents(),
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<testsuites><testsuite name="test" package="test" id="0" errors="0" failures="3" tests="7" skipped="1" >)"
      R"(<testcase classname="tests" name="passes" time="0.0015"/>)"
      R"(<testcase classname="tests" name="prints_and_passes" time="0.002"><system-out><![CDATA[hello]]>&#xA;<![CDATA[]]></system-out></testcase>)"
      R"(<testcase classname="tests" name="fails" time="0.25"><failure type="assert"/><system-out><![CDATA[boom ]]]]><![CDATA[> \u{1b}[31mred\u{1b}[0m]]>&#xA;<![CDATA[]]></system-out></testcase>)"
      R"(<testcase classname="tests" name="fails_with_message" time="1"><failure message="panic did not contain expected string&#xA;&lt;&amp;&gt;" type="assert"/></testcase>)"
      R"(<testcase classname="tests" name="slow" time="3"><failure type="timeout"/></testcase>)"
      R"(<testcase classname="integration" name="top_level" time="0"/>)"
      "<system-out/><system-err/></testsuite></testsuites>\n");
}

// Unit and Doc names are split at the last "::", so a::b::c gives class a::b and case c; without a
// separator the kind supplies the class. Integration and Unknown keep the full name as the case,
// even with a separator in it.
TEST(JunitReport, ClassNamesFollowTheKind) {
  struct Case {
    std::string_view name;
    CheckKind kind;
    std::string_view class_name, case_name;
  };
  // clang-format off
  const Case cases[] = {
      {"a::b::c", CheckKind::Unit, "a::b", "c"},
      {"a::b", CheckKind::Doc, "a", "b"},
      {"plain", CheckKind::Unit, "unit", "plain"},
      {"plain", CheckKind::Doc, "doc", "plain"},
      {"a::b", CheckKind::Integration, "integration", "a::b"},
      {"a::b", CheckKind::Unknown, "unknown", "a::b"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = check(c.name);
    d.kind = c.kind;
    const auto [class_name, case_name] = junit_names(d);
    EXPECT_EQ(class_name, c.class_name);
    EXPECT_EQ(case_name, c.case_name);
  }
}

// The checks c0 to c86 fill the first line with 87 dots, and the counter 87/90 closes it. The
// failure of c87 therefore starts on a fresh line. The ignored c88 leaves a lone "i" pending, so
// the failure of c89 first ends that line with 89/90.
TEST(TerseReport, WrapsAfter87AndBreaksTheLineBeforeAFailure) {
  std::vector<CheckDescriptor> descs;
  std::vector<std::string> names;
  // The names are complete before the first descriptor is made, so a descriptor that merely refers
  // to its text never sees that text move.
  for (int i = 0; i < 90; ++i) names.push_back("c" + std::to_string(i));
  for (const auto& n : names) descs.push_back(check(n));
  descs[88].ignore = true;
  MemoryFile file;
  Output out(file.fd());
  TerseFormatter terse(out, {});
  RunState state;
  state.total = 90;
  ASSERT_TRUE(terse.write_run_start(90, std::nullopt).has_value());
  for (std::size_t i = 0; i < descs.size(); ++i) {
    const OutcomeKind kind = i == 87 || i == 89 ? OutcomeKind::Failed
                             : i == 88          ? OutcomeKind::Ignored
                                                : OutcomeKind::Ok;
    // The state passed here is not updated in the loop, so the 87 and 89 of the progress text must
    // come from the formatter's own count.
    ASSERT_TRUE(terse.write_result({&descs[i], {kind, ""}, std::nullopt, ""}, state).has_value());
  }
  // A failure right after a full line needs no progress line; one after pending characters does.
  EXPECT_EQ(file.contents(), "\nrunning 90 tests\n" + std::string(87, '.') +
                                 " 87/90\nc87 --- FAILED\ni 89/90\nc89 --- FAILED\n");
}

TEST(Listing, WritesEachFormat) {
  std::vector<CheckDescriptor> checks = {check("tests::a"), check("tests::b\"q")};
  checks[1].ignore = true;
  // The quote in the second name and this reason matter to JSON alone: the plain listings print
  // the name as it is and say nothing about ignoring.
  checks[1].ignore_message = "why";
  checks[1].start_line = 10;
  checks[1].start_col = 8;
  checks[1].end_line = 10;
  checks[1].end_col = 12;
  // The count says how many of the two checks are listed, from the front; it brings out "1 test"
  // against "2 tests" and the empty listing. Junit has no listing form of its own and gives the
  // same text as Pretty, while Terse leaves out the count line.
  struct Case {
    OutputFormat format;
    std::size_t count;
    std::string_view text;
  };
  // clang-format off
  const Case cases[] = {
      {OutputFormat::Pretty, 2, "tests::a: test\ntests::b\"q: test\n\n2 tests, 0 benchmarks\n"},
      {OutputFormat::Junit, 1, "tests::a: test\n\n1 test, 0 benchmarks\n"},
      // The count line is always there; the empty line only follows entries.
      {OutputFormat::Pretty, 0, "0 tests, 0 benchmarks\n"},
      {OutputFormat::Junit, 0, "0 tests, 0 benchmarks\n"},
      {OutputFormat::Terse, 0, ""},
      {OutputFormat::Terse, 2, "tests::a: test\ntests::b\"q: test\n"},
      {OutputFormat::Json, 2,
       R"({ "type": "suite", "event": "discovery" }
{ "type": "test", "event": "discovered", "name": "tests::a", "ignore": false, "ignore_message": "", "source_path": "src/lib.cpp", "start_line": 0, "start_col": 0, "end_line": 0, "end_col": 0 }
{ "type": "test", "event": "discovered", "name": "tests::b\"q", "ignore": true, "ignore_message": "why", "source_path": "src/lib.cpp", "start_line": 10, "start_col": 8, "end_line": 10, "end_col": 12 }
{ "type": "suite", "event": "completed", "tests": 2, "benchmarks": 0, "total": 2, "ignored": 1 }
)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new file for each case, so the contents hold one listing and nothing from the case before.
    MemoryFile file;
    Output out(file.fd());
    ASSERT_TRUE(
        write_listing(std::span(checks).first(c.count), c.format, out, nullptr).has_value());
    EXPECT_EQ(file.contents(), c.text);
  }
}

TEST(Listing, ReportsWriteErrors) {
  // This device opens normally but refuses each write with ENOSPC, which gives a write error
  // without filling a disk.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::vector<CheckDescriptor> checks = {check("tests::a")};
  Output out(full);
  // The error has to be in the returned value, so the text must have reached the descriptor before
  // write_listing returns; a write left for later would lose the error.
  const auto written = write_listing(checks, OutputFormat::Pretty, out, nullptr);
  ::close(full);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::error_code(ENOSPC, std::system_category()));
}

}  // namespace
}  // namespace qel_harness::detail
