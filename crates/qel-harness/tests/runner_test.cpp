// The run loop, driven through a recording report and a made-up environment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qel_harness/assert.hpp>
#include <qel_harness/check.hpp>
#include <qel_harness/print.hpp>

#include "run/check_thread.hpp"
#include "run/judge.hpp"
#include "run/long_running.hpp"
#include "run/runner.hpp"

namespace {

using namespace std::chrono_literals;
using qel_harness::CheckDescriptor;
using qel_harness::CheckResult;
using qel_harness::ShouldFail;
namespace detail = qel_harness::detail;
using detail::OutcomeKind;

// Records every event as one line of text.
class Recorder final : public detail::Formatter {
 public:
  // Kept in the order the calls arrive. There is no lock, so the run must call the report from one
  // thread at a time.
  std::vector<std::string> events;
  // Copies taken as the results arrive. The tests read the outcome, time and output from here, and
  // take names from `events`.
  std::vector<detail::CompletedCheck> results;
  // Stays empty until `write_run_finish` is called, so a value here also shows that the run got to
  // its end.
  std::optional<detail::RunState> finished;
  // Does nothing unless a test replaces it. It is called after the timeout event is recorded, so a
  // check that it releases can't have its result listed before the warning.
  std::function<void()> on_timeout = [] {};

  Written write_run_start(std::size_t count, std::optional<std::uint64_t>) override {
    events.push_back("start " + std::to_string(count));
    return {};
  }
  Written write_check_start(const CheckDescriptor& desc) override {
    events.push_back("begin " + std::string(desc.name));
    return {};
  }
  Written write_timeout(const CheckDescriptor& desc) override {
    events.push_back("timeout " + std::string(desc.name));
    on_timeout();
    return {};
  }
  Written write_result(const detail::CompletedCheck& check, const detail::RunState&) override {
    events.push_back("result " + std::string(check.desc->name) + " " +
                     kind_name(check.outcome.kind));
    results.push_back(check);
    return {};
  }
  std::expected<bool, std::error_code> write_run_finish(const detail::RunState& state) override {
    events.push_back("finish");
    finished = state;
    // Becomes the verdict the run returns. The other overrides always succeed, so no run in these
    // tests stops on a report error.
    return state.failed == 0;
  }

  static std::string kind_name(OutcomeKind kind) {
    switch (kind) {
      case OutcomeKind::Ok: return "ok";
      case OutcomeKind::Failed: return "failed";
      case OutcomeKind::FailedWithMessage: return "failed-with-message";
      case OutcomeKind::Ignored: return "ignored";
      case OutcomeKind::TimeFailed: return "time-failed";
      // A kind with no text of its own turns into "?", which makes a comparison of events fail
      // visibly.
      default: return "?";
    }
  }
};

// Answers from the arguments alone, so the variables and processor count of the machine can't sway
// a test. The lambdas hold their own copies, which keeps them valid after this function returns.
detail::Environment fake_environment(std::map<std::string, std::string> vars = {},
                                     std::optional<std::size_t> processors = 4) {
  detail::Environment env;
  env.var = [vars](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(std::string(name));
    // Tells an unset variable from one set to an empty string, which is returned as an empty
    // value. Thread count resolution treats the two differently.
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
  env.available_parallelism = [processors] { return processors; };
  // The real clock. Tests that depend on elapsed time replace this member with `stepping_clock`.
  env.now = [] { return detail::Environment::Clock::now(); };
  env.unix_time_ns = [] { return std::uint64_t{1}; };
  return env;
}

// A clock that moves `step` forward each time it is read.
std::function<detail::Environment::Clock::time_point()> stepping_clock(
    std::chrono::nanoseconds step) {
  // Shared, so that copies of the returned function advance one common clock, and atomic, so that
  // several threads may read it. With a step of 1s the readings are 0s, 1s, 2s and so on, however
  // little real time passes.
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  return [ticks, step] {
    return detail::Environment::Clock::time_point{} + step * ticks->fetch_add(1);
  };
}

// `run` is a plain function pointer, so a check body can't capture anything. Checks that have to
// communicate with their test do so through the atomics at namespace scope.
CheckDescriptor check(std::string_view name, CheckResult (*run)(), ShouldFail should_fail = {}) {
  CheckDescriptor desc;
  desc.name = name;
  desc.source_path = "tests/runner_test.cpp";
  desc.start_line = 7;
  desc.start_col = 3;
  desc.should_fail = should_fail;
  desc.run = run;
  return desc;
}

CheckResult passes() { return {}; }
CheckResult prints_and_passes() {
  // Printed through the harness, which is what lets it be captured. It has no newline, so the
  // expected output is exactly "captured 1".
  qel_harness::print("captured {}", 1);
  return {};
}
CheckResult fails() {
  // Fails by panic, unlike `returns_text`. The harness records the panic message and the text of
  // the expression.
  QEL_ASSERT(1 + 1 == 3);
  return {};
}
// Fails by returning an error, with no panic. The text is still what a should-fail check compares
// with its expected substring.
CheckResult returns_text() { return std::unexpected("returned text"); }

// What a run leaves behind. `still_running` is null unless checks outlived the run; letting go of
// it waits for them.
struct Ran {
  Recorder recorder;
  std::expected<bool, detail::RunStop> result;
  std::shared_ptr<void> still_running;
};

Ran run(std::vector<CheckDescriptor> checks, detail::RunOptions options, std::size_t threads,
        const detail::Environment& env = fake_environment(), Recorder recorder = {}) {
  // Takes the thread count as given, without going through `resolve_thread_count`. `env.now()`
  // already uses up one reading of a stepping clock, so tests rely on differences between readings
  // and not on their absolute values.
  detail::RunPlan plan{std::move(checks), 0, std::nullopt, threads, env.now()};
  // The recorder moves in before the run starts, because `execute_run` reports straight into
  // `ran.recorder`.
  Ran ran{std::move(recorder), {}, nullptr};
  auto result = detail::execute_run(options, std::move(plan), env, ran.recorder,
                                    std::make_shared<detail::PanicSettings>());
  ran.result = std::move(result.outcome);
  ran.still_running = std::move(result.still_running);
  return ran;
}

// With one thread each "begin" is followed directly by its own result, so the full list of events
// can be compared.
TEST(RunLoop, OneThreadRunsInTableOrderAndTallies) {
  // Given a body that fails, so that running it by mistake would raise the failed count.
  auto ignored = check("ignored", &fails);
  ignored.ignore = true;
  // clang-format off
  const std::vector<CheckDescriptor> table = {
      check("a_passes", &prints_and_passes), check("b_fails", &fails), ignored,
      check("c_should_fail", &fails, ShouldFail::yes()),
      check("d_wrong_text", &returns_text, ShouldFail::yes_with("other")),
  };
  // clang-format on
  const Ran ran = run(table, {}, 1);
  ASSERT_TRUE(ran.result.has_value());
  // A value that is false: the run completed and the report was written, but checks failed. A run
  // that stopped early would hold an error instead.
  EXPECT_FALSE(*ran.result);
  const std::vector<std::string> expected = {
      "start 5",
      "begin a_passes",
      "result a_passes ok",
      "begin b_fails",
      "result b_fails failed",
      "begin ignored",
      "result ignored ignored",
      "begin c_should_fail",
      "result c_should_fail ok",
      "begin d_wrong_text",
      "result d_wrong_text failed-with-message",
      "finish",
  };
  EXPECT_EQ(ran.recorder.events, expected);
  const auto& state = *ran.recorder.finished;
  EXPECT_EQ(state.total, 5u);
  // a_passes, and c_should_fail, whose panic was wanted. The two failures are b_fails and
  // d_wrong_text, which did fail as asked, but with a text that lacks "other".
  EXPECT_EQ(state.passed, 2u);
  EXPECT_EQ(state.failed, 2u);
  EXPECT_EQ(state.ignored, 1u);
  ASSERT_TRUE(state.exec_time.has_value());
  ASSERT_EQ(state.successes.size(), 2u);
  EXPECT_EQ(state.successes[0].second, "captured 1");
  ASSERT_EQ(state.failures.size(), 2u);
  // The panic text is matched in pieces, because what stands in the parentheses and the source
  // location between them are not fixed by this test.
  EXPECT_NE(state.failures[0].second.find("\nthread 'b_fails' ("), std::string::npos);
  EXPECT_NE(state.failures[0].second.find(") panicked at "), std::string::npos);
  EXPECT_NE(state.failures[0].second.find(":\nassertion failed: 1 + 1 == 3\n"), std::string::npos);
  // A failure with a message carries it as a note after its output, where the returned text
  // was written as the check's error; the result keeps the output alone.
  EXPECT_EQ(state.failures[1].second,
            "Error: returned text\n"
            "note: panic did not contain expected string\n"
            "      panic message: \"returned text\"\n"
            " expected substring: \"other\"");
  // Index 4 is d_wrong_text, since the ignored check has a result of its own at index 2.
  EXPECT_EQ(ran.recorder.results[4].output, "Error: returned text\n");
}

// Eight threads may finish in any order, so the test compares counts and no sequence. Odd indices
// fail, which splits the 40 checks into 20 and 20.
TEST(RunLoop, SeveralThreadsRunEveryCheckOnce) {
  std::vector<CheckDescriptor> table;
  std::vector<std::string> names;
  // All names are built before the first descriptor is made. Growing the vector later could move
  // the strings and leave earlier views of them dangling.
  for (int i = 0; i < 40; ++i) names.push_back("check_" + std::to_string(i));
  for (std::size_t i = 0; i < names.size(); ++i)
    table.push_back(check(names[i], i % 2 ? &fails : &passes));
  const Ran ran = run(table, {}, 8);
  ASSERT_TRUE(ran.result.has_value());
  EXPECT_EQ(ran.recorder.results.size(), 40u);
  EXPECT_EQ(ran.recorder.finished->passed, 20u);
  EXPECT_EQ(ran.recorder.finished->failed, 20u);
}

// c has no "begin" line at all, though "start 3" still counts it: the announced number is that of
// the planned checks, not of those that ran.
TEST(RunLoop, FailFastStartsNothingAfterTheFirstFailure) {
  detail::RunOptions options;
  options.fail_fast = true;
  const Ran ran = run({check("a", &passes), check("b", &fails), check("c", &passes)}, options, 1);
  const std::vector<std::string> expected = {"start 3", "begin a",         "result a ok",
                                             "begin b", "result b failed", "finish"};
  EXPECT_EQ(ran.recorder.events, expected);
  EXPECT_EQ(ran.recorder.finished->passed, 1u);
  EXPECT_EQ(ran.recorder.finished->failed, 1u);
  EXPECT_EQ(ran.still_running, nullptr);  // nothing else ran: the run ends as usual
}

// Atomic because the test sets it from its own thread while the check polls it from another.
std::atomic<bool> released{false};
CheckResult waits_for_release() {
  // Bounded, so that a run that waits for it fails the test instead of hanging it.
  for (int i = 0; i < 1000 && !released.load(); ++i) std::this_thread::sleep_for(10ms);
  return {};
}

// Needs two threads: one is held by a_waits while the other runs b_fails, whose failure ends the
// run.
TEST(RunLoop, FailFastDoesNotWaitForChecksStillRunning) {
  released = false;
  detail::RunOptions options;
  options.fail_fast = true;
  Ran ran = run({check("a_waits", &waits_for_release), check("b_fails", &fails)}, options, 2);
  // The run ended while a_waits still ran: its result is never reported.
  const bool ended_first = !released.load();
  // Set before the assertion below, which returns from the test when it fails. Destroying `ran`
  // would otherwise wait until the check gave up, after 1000 sleeps of 10ms.
  released = true;
  ASSERT_TRUE(ran.still_running != nullptr);
  ran.still_running.reset();  // waits for a_waits, now released
  EXPECT_TRUE(ended_first);
  // Compared after a_waits has finished, so a result reported late would show up here as an extra
  // event.
  const std::vector<std::string> expected = {"start 2", "begin a_waits", "begin b_fails",
                                             "result b_fails failed", "finish"};
  EXPECT_EQ(ran.recorder.events, expected);
  ASSERT_TRUE(ran.result.has_value());
  EXPECT_FALSE(*ran.result);
}

// The first check would fail if it ran. Ignored checks don't count against the run, so the verdict
// is true.
TEST(RunLoop, WithoutRunningChecksEveryCheckIsIgnored) {
  detail::RunOptions options;
  options.run_checks = false;  // --bench without --test
  const Ran ran = run({check("a", &fails), check("b", &passes)}, options, 1);
  EXPECT_EQ(ran.recorder.finished->ignored, 2u);
  EXPECT_EQ(ran.recorder.finished->failed, 0u);
  EXPECT_TRUE(*ran.result);
}

TEST(RunLoop, CaptureOffLeavesTheOutputEmpty) {
  detail::RunOptions options;
  options.nocapture = true;
  const Ran ran = run({check("quiet", &passes)}, options, 1);
  // `at` throws when there is no result, so a run that reported nothing fails the test instead of
  // reading past the end.
  EXPECT_EQ(ran.recorder.results.at(0).output, "");
  const Ran captured = run({check("prints", &prints_and_passes)}, {}, 1);
  EXPECT_EQ(captured.recorder.results.at(0).output, "captured 1");
}

// The start and end of a check are neighbouring readings of the clock, so it appears to take
// exactly 1s. Another reading in between would lengthen that and break the exact comparison.
TEST(RunLoop, EnsureTimeFailsAnOkCheckThatReachedItsCriticalTime) {
  auto env = fake_environment();
  env.now = stepping_clock(1s);  // every check appears to take a second
  detail::RunOptions options;
  // One second reaches the critical time of all three pairs (100ms, 1000ms, 1000ms), so the
  // outcome doesn't depend on which pair applies. Being equal to the limit counts as reaching it.
  options.time_options =
      detail::TimeOptions{false, {50ms, 100ms}, {500ms, 1000ms}, {500ms, 1000ms}};
  // With `error_on_excess` off, the excess is measured but the outcome stays ok.
  const Ran reported = run({check("slow", &passes)}, options, 1, env);
  EXPECT_EQ(reported.recorder.results.at(0).outcome.kind, OutcomeKind::Ok);
  EXPECT_EQ(reported.recorder.results.at(0).exec_time, std::chrono::nanoseconds(1s));

  options.time_options->error_on_excess = true;
  const Ran ensured = run({check("slow", &passes), check("failing", &fails)}, options, 1, env);
  EXPECT_EQ(ensured.recorder.results.at(0).outcome.kind, OutcomeKind::TimeFailed);
  // A check that failed by itself keeps that outcome, though it was just as slow. Hence one entry
  // in `time_failures`, but two checks in `failed`.
  EXPECT_EQ(ensured.recorder.results.at(1).outcome.kind, OutcomeKind::Failed);
  EXPECT_EQ(ensured.recorder.finished->time_failures.size(), 1u);
  EXPECT_EQ(ensured.recorder.finished->failed, 2u);
}

// Set by the report's timeout hook and polled by the check, which run on different threads.
std::atomic<bool> warned{false};
CheckResult waits_for_the_warning() {
  // Bounded, so that a missing warning fails the test instead of hanging it.
  for (int i = 0; i < 500 && !warned.load(); ++i) std::this_thread::sleep_for(10ms);
  return {};
}

// The check ends once the warning has been given, which fixes the order of the events. Any reading
// after its start is at least 61s later and so past the 60s limit; later readings must not add a
// second "timeout slow".
TEST(RunLoop, WarnsOnceAboutALongRunningCheckWithSeveralThreads) {
  warned = false;
  auto env = fake_environment();
  env.now = stepping_clock(61s);  // each reading of the clock is a minute later
  Recorder recorder;
  // Installed before the recorder is moved into `run`, so the hook is in place when the first
  // check starts.
  recorder.on_timeout = [] { warned = true; };
  const Ran ran = run({check("slow", &waits_for_the_warning)}, {}, 2, env, std::move(recorder));
  const std::vector<std::string> expected = {"start 1", "begin slow", "timeout slow",
                                             "result slow ok", "finish"};
  EXPECT_EQ(ran.recorder.events, expected);
}

// The clock jumps past the limit here as well, so it is the single thread, and not a short running
// time, that keeps the warning away.
TEST(RunLoop, NeverWarnsWithOneThread) {
  auto env = fake_environment();
  env.now = stepping_clock(61s);
  const Ran ran = run({check("a", &passes)}, {}, 1, env);
  const std::vector<std::string> expected = {"start 1", "begin a", "result a ok", "finish"};
  EXPECT_EQ(ran.recorder.events, expected);
}

// Each check is due 60s after its start: 65s for check 3, 60s for check 1 and 70s for check 2. The
// times are passed in, so the test needs no clock.
TEST(LongRunningWatch, DueOncePerCheckInStartOrder) {
  detail::LongRunningWatch watch;
  const detail::LongRunningWatch::TimePoint t0{};
  EXPECT_FALSE(watch.next_deadline().has_value());
  watch.started(3, t0 + 5s);
  watch.started(1, t0);
  watch.started(2, t0 + 10s);
  // The earliest deadline, which belongs to check 1 although check 3 was added first.
  EXPECT_EQ(watch.next_deadline(), t0 + 60s);
  EXPECT_TRUE(watch.take_due(t0 + 59s).empty());
  // A deadline of exactly 65s is already due. The indices come in the order of the `started`
  // calls, not of their deadlines, so 3 precedes 1.
  EXPECT_EQ(watch.take_due(t0 + 65s), (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(watch.next_deadline(), t0 + 70s);
  // Removes the last check waiting, so there is no deadline left and nothing falls due even an
  // hour later.
  watch.finished(2);
  EXPECT_FALSE(watch.next_deadline().has_value());
  EXPECT_TRUE(watch.take_due(t0 + 1h).empty());
}

// The first source that is present decides, and a bad setting is an error rather than a reason to
// try the next one. The digits must fill the whole string: a sign or a trailing blank is refused,
// as is 2^64, which is one more than 64 bits can hold.
TEST(ThreadCount, OptionThenSettingThenProcessorsThenOne) {
  struct Case {
    const char* name;
    std::optional<std::size_t> option;
    std::optional<std::string> setting;
    std::optional<std::size_t> processors;
    std::expected<std::size_t, std::string> expected;
  };
  const auto refused = [](const std::string& value) {
    return std::unexpected("QEL_TEST_THREADS is `" + value + "`, should be a positive integer.");
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"option wins, setting unread", 3, "bad", 8, 3},
      {"setting", std::nullopt, "5", 8, 5},
      {"processors", std::nullopt, std::nullopt, 8, 8},
      {"unknown processors", std::nullopt, std::nullopt, std::nullopt, 1},
      {"zero", std::nullopt, "0", 8, refused("0")},
      {"empty", std::nullopt, "", 8, refused("")},
      {"sign", std::nullopt, "+4", 8, refused("+4")},
      {"blank", std::nullopt, "4 ", 8, refused("4 ")},
      {"too large", std::nullopt, "18446744073709551616", 8, refused("18446744073709551616")},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    // Leaves the variable unset when the case has no setting, which falls through to the
    // processors; an empty setting is stored and refused.
    if (c.setting) vars["QEL_TEST_THREADS"] = *c.setting;
    detail::RunOptions options;
    options.check_threads = c.option;
    EXPECT_EQ(detail::resolve_thread_count(options, fake_environment(vars, c.processors)),
              c.expected);
  }
}

// 8388608 is 8 * 1024 * 1024. Unlike the thread count, a value that can't be read, such as "8M",
// gives no error and falls back to the default.
TEST(StackSize, SettingOrDefault) {
  EXPECT_EQ(detail::check_stack_size(fake_environment()), detail::DEFAULT_MIN_STACK);
  EXPECT_EQ(detail::check_stack_size(fake_environment({{"QEL_MIN_STACK", "8388608"}})), 8388608u);
  EXPECT_EQ(detail::check_stack_size(fake_environment({{"QEL_MIN_STACK", "8M"}})),
            detail::DEFAULT_MIN_STACK);
}

}  // namespace
