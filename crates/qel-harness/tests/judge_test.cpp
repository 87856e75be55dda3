// Judging a check: the should-fail rules and the termination value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qel_harness/termination.hpp>

#include "run/judge.hpp"

namespace {

using qel_harness::CheckDescriptor;
using qel_harness::ShouldFail;
namespace detail = qel_harness::detail;
using detail::Outcome;
using detail::OutcomeKind;
using detail::RunEnd;

TEST(Judge, FollowsTheShouldFailRules) {
  // The end of the check is combined with the should-fail setting and the source path; expected
  // holds the kind and, where there is one, the exact message.
  struct Case {
    const char* name;
    ShouldFail should_fail;
    std::string_view source_path;
    RunEnd end;
    Outcome expected;
  };
  const RunEnd returned{RunEnd::Kind::Returned};
  // This text contains "out of range" but not "overflow", which decides between the matching and
  // the missing cases below.
  const RunEnd failed{RunEnd::Kind::Failed, "index 7 is out of range"};
  // A failure that carries no text. The "int" is no message but names the value found, so it is
  // not searched for the expected text and appears between backticks in the report.
  const RunEnd without_text{RunEnd::Kind::FailedWithoutText, "int"};
  // clang-format off
  const std::vector<Case> cases = {
      {"plain, returned", ShouldFail::no(), "a.cpp", returned, {OutcomeKind::Ok}},
      {"plain, failed", ShouldFail::no(), "a.cpp", failed, {OutcomeKind::Failed}},
      {"plain, failed without text", ShouldFail::no(), "a.cpp", without_text, {OutcomeKind::Failed}},
      {"should fail, failed", ShouldFail::yes(), "a.cpp", failed, {OutcomeKind::Ok}},
      {"should fail, failed without text", ShouldFail::yes(), "a.cpp", without_text, {OutcomeKind::Ok}},
      {"should fail, returned", ShouldFail::yes(), "a.cpp", returned,
       {OutcomeKind::FailedWithMessage, "test did not panic as expected at a.cpp:12:8"}},
      {"should fail, returned, no source", ShouldFail::yes(), "", returned,
       {OutcomeKind::FailedWithMessage, "test did not panic as expected"}},
      {"expected text, contained", ShouldFail::yes_with("out of range"), "a.cpp", failed, {OutcomeKind::Ok}},
      {"expected text, whole", ShouldFail::yes_with("index 7 is out of range"), "a.cpp", failed,
       {OutcomeKind::Ok}},
      {"expected text, missing", ShouldFail::yes_with("overflow \"x\""), "a.cpp", failed,
       {OutcomeKind::FailedWithMessage,
        "panic did not contain expected string\n"
        "      panic message: \"index 7 is out of range\"\n"
        " expected substring: \"overflow \\\"x\\\"\""}},
      {"expected text, failed without text", ShouldFail::yes_with("overflow"), "a.cpp", without_text,
       {OutcomeKind::FailedWithMessage,
        "expected panic with string value,\n"
        " found non-string value: `int`\n"
        "     expected substring: \"overflow\""}},
      {"expected text, returned", ShouldFail::yes_with("overflow"), "a.cpp", returned,
       {OutcomeKind::FailedWithMessage, "test did not panic as expected at a.cpp:12:8"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckDescriptor desc;
    desc.name = "tests::x";
    desc.source_path = c.source_path;
    // The position is set in each case, even for the one with an empty source path: there the
    // message must leave out the whole location and not end in a bare ":12:8".
    desc.start_line = 12;
    desc.start_col = 8;
    desc.should_fail = c.should_fail;
    // Compares kind and message together, so a stray message on a plain Ok or Failed is caught as
    // well.
    EXPECT_EQ(detail::judge(desc, c.end), c.expected);
  }
}

// The second argument says whether the thread failed after the check had reported. It can turn Ok
// into a failure with a message, but an outcome that is already Failed stays as it is, without a
// second text.
TEST(Judge, AThreadThatFailedAfterSuccessFailsTheCheck) {
  EXPECT_EQ(detail::judge_joined({OutcomeKind::Ok}, true),
            (Outcome{OutcomeKind::FailedWithMessage, "panicked after reporting success"}));
  EXPECT_EQ(detail::judge_joined({OutcomeKind::Ok}, false), Outcome{OutcomeKind::Ok});
  EXPECT_EQ(detail::judge_joined({OutcomeKind::Failed}, true), Outcome{OutcomeKind::Failed});
}

// Zero is the one status here that counts as success. The code is printed signed, so -1 stays -1
// and does not turn into a large unsigned number.
TEST(Termination, NonZeroStatusIsAFailureText) {
  EXPECT_TRUE(qel_harness::termination_result({0}).has_value());
  EXPECT_EQ(qel_harness::termination_result({3}).error(),
            "the test returned a termination value with a non-zero status code (3) which "
            "indicates a failure");
  EXPECT_EQ(qel_harness::termination_result({-1}).error(),
            "the test returned a termination value with a non-zero status code (-1) which "
            "indicates a failure");
}

// The runner writes a returned failure text as the check's error, but not the text of a
// termination value, which says no more than the report.
TEST(Termination, OnlyTheTerminationTextIsRecognised) {
  // The texts come from termination_result itself, so a change of its wording that
  // is_termination_text does not follow fails here. The codes cover a positive, a negative and the
  // longest positive int value.
  for (const int code : {3, -1, 2147483647}) {
    EXPECT_TRUE(detail::is_termination_text(qel_harness::termination_result({code}).error()))
        << code;
  }
  for (const char* text :
       {"", "the device is busy",
        "the test returned a termination value with a non-zero status code",
        "the test returned a termination value with a non-zero status code () which indicates a "
        "failure",
        "the test returned a termination value with a non-zero status code (3x) which indicates a "
        "failure"}) {
    // The near misses show that the opening words are not enough: a text without a code, with
    // empty parentheses or with "3x" as the code is an ordinary failure text and must be written
    // out.
    EXPECT_FALSE(detail::is_termination_text(text)) << text;
  }
}

}  // namespace
