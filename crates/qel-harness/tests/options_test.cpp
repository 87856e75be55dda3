// The command-line parser and validator: options, refusals and settings faults, by table.
#include "cli/options.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel_harness::detail {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// The returned function refers to env and does not copy it, so the map must live as long as the
// function is used. A temporary map is fine when the lookup is made and used within one full
// expression, as in the calls below.
EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    // A variable that is not set gives nullopt, while one set to the empty string gives an empty
    // text. The parser treats the two differently, as the bootstrap and capture cases show.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Puts a program name before the arguments, as main would receive them, and hands the settings
// over as a lookup, so no test depends on the real environment.
ParseOutcome parse(const std::vector<std::string>& args, const Env& env = {}) {
  std::vector<std::string> argv(args.size() + 1);
  argv[0] = "prog";
  std::copy(args.begin(), args.end(), argv.begin() + 1);
  return parse_command_line(argv, lookup(env));
}

// The empty value is deliberate: the variable has to be set, but its content does not matter.
const Env UNSTABLE = {{"QEL_TEST_BOOTSTRAP", ""}};

// A case states just what differs from the defaults. The comparison takes in the whole RunOptions,
// so an option that changes an unrelated field fails too.
struct OptionsCase {
  std::string_view name;
  std::vector<std::string> args;
  Env env;
  std::function<void(RunOptions&)> expect;  // applied to the defaults
};

TEST(ParseCommandLine, AcceptsTheSyntaxAndFillsOptions) {
  // The flag says whether a test over its limit fails; the pairs are warn and critical time for
  // unit, integration and doc tests in this order. The lambdas that use it capture it by
  // reference, which works since they run within this test.
  const TimeOptions default_times{false, {50ms, 100ms}, {500ms, 1000ms}, {500ms, 1000ms}};
  // clang-format off
  const std::vector<OptionsCase> cases = {
      {"no arguments", {}, {}, [](RunOptions&) {}},
      {"free arguments around options",
       {"a", "--exact", "b", "-", "c"},
       {},
       [](RunOptions& o) {
         // Filters keep their order although options stand between them, and a lone dash is a
         // filter, not an option.
         o.filters = {"a", "b", "-", "c"};
         o.filter_exact = true;
       }},
      {"double dash ends options",
       {"--", "--list", "-h"},
       {},
       [](RunOptions& o) {
         // After the double dash even the names of known options are plain filters, so neither the
         // listing nor the help is triggered.
         o.filters = {"--list", "-h"};
       }},
      {"skip repeats, value inline or next",
       {"--skip=a", "--skip", "b"},
       {},
       [](RunOptions& o) {
         o.skip = {"a", "b"};
       }},
      {"value may begin with a dash",
       {"--skip", "--list"},
       {},
       [](RunOptions& o) { o.skip = {"--list"}; }},
      {"empty value after equals", {"--skip="}, {}, [](RunOptions& o) { o.skip = {""}; }},
      {"quiet means terse", {"-q"}, {}, [](RunOptions& o) { o.format = OutputFormat::Terse; }},
      {"explicit format beats quiet", {"-q", "--format", "pretty"}, {}, [](RunOptions&) {}},
      {"threads and colour",
       {"--test-threads=3", "--color", "never"},
       {},
       [](RunOptions& o) {
         o.check_threads = 3;
         o.color = ColorConfig::Never;
       }},
      {"bench without test",
       {"--bench"},
       {},
       [](RunOptions& o) {
         o.bench_benchmarks = true;
         // Asking for benchmarks alone turns the checks off; in the next case --test keeps them
         // on.
         o.run_checks = false;
       }},
      {"bench with test",
       {"--bench", "--test"},
       {},
       [](RunOptions& o) { o.bench_benchmarks = true; }},
      {"ignored only", {"--ignored"}, {}, [](RunOptions& o) { o.run_ignored = RunIgnored::Only; }},
      {"ignored too",
       {"--include-ignored"},
       {},
       [](RunOptions& o) { o.run_ignored = RunIgnored::Yes; }},
      {"list, logfile, show output",
       {"--list", "--logfile", "x.log", "--show-output"},
       {},
       [](RunOptions& o) {
         o.list = true;
         o.logfile = "x.log";
         // The option after the value of --logfile is still read as an option: the value takes
         // exactly one argument.
         o.show_output = true;
       }},
      {"both capture synonyms",
       {"--nocapture", "--no-capture"},
       {},
       [](RunOptions& o) { o.nocapture = true; }},
      {"capture setting on",
       {},
       {{"QEL_TEST_NOCAPTURE", "1"}},
       [](RunOptions& o) { o.nocapture = true; }},
      {"capture setting empty is on",
       {},
       {{"QEL_TEST_NOCAPTURE", ""}},
       [](RunOptions& o) { o.nocapture = true; }},
      {"capture setting 0 is off", {}, {{"QEL_TEST_NOCAPTURE", "0"}}, [](RunOptions&) {}},
      {"shuffle settings ignored without -Z",
       {},
       {{"QEL_TEST_SHUFFLE", "1"}, {"QEL_TEST_SHUFFLE_SEED", "x"}},
       [](RunOptions&) {}},
      {"grouped -Z value",
       {"-Zunstable-options", "--fail-fast", "--exclude-should-panic", "--force-run-in-process"},
       UNSTABLE,
       [](RunOptions& o) {
         o.fail_fast = true;
         o.exclude_should_panic = true;
         o.force_run_in_process = true;
       }},
      {"-Z value as next argument, json",
       {"-Z", "unstable-options", "--format=json"},
       UNSTABLE,
       [](RunOptions& o) { o.format = OutputFormat::Json; }},
      {"junit",
       {"-Zunstable-options", "--format=junit"},
       UNSTABLE,
       [](RunOptions& o) { o.format = OutputFormat::Junit; }},
      {"shuffle flag",
       {"-Zunstable-options", "--shuffle"},
       UNSTABLE,
       [](RunOptions& o) { o.shuffle = true; }},
      {"shuffle setting",
       {"-Zunstable-options"},
       {{"QEL_TEST_BOOTSTRAP", "1"}, {"QEL_TEST_SHUFFLE", "yes"}},
       [](RunOptions& o) { o.shuffle = true; }},
      {"seed turns shuffle on",
       {"-Zunstable-options", "--shuffle-seed", "18446744073709551615"},
       UNSTABLE,
       [](RunOptions& o) {
         // Giving a seed implies shuffling, without --shuffle. The number is 2^64 - 1, the largest
         // seed that fits; the refusal table holds the next one up, which is too large.
         o.shuffle = true;
         o.shuffle_seed = 18446744073709551615ULL;
       }},
      {"seed setting",
       {"-Zunstable-options"},
       {{"QEL_TEST_BOOTSTRAP", "1"}, {"QEL_TEST_SHUFFLE_SEED", "7"}},
       [](RunOptions& o) {
         o.shuffle = true;
         // The setting alone, without QEL_TEST_SHUFFLE, is enough to turn shuffling on.
         o.shuffle_seed = 7;
       }},
      {"seed option beats a bad seed setting",
       {"-Zunstable-options", "--shuffle-seed=3"},
       {{"QEL_TEST_BOOTSTRAP", "1"}, {"QEL_TEST_SHUFFLE_SEED", "bad"}},
       [](RunOptions& o) {
         // The setting "bad" would be a fault if it were read. With the option given it is not
         // looked at, so the parse succeeds.
         o.shuffle = true;
         o.shuffle_seed = 3;
       }},
      {"report time defaults",
       {"-Zunstable-options", "--report-time"},
       UNSTABLE,
       [&](RunOptions& o) { o.time_options = default_times; }},
      {"ensure time with settings",
       {"-Zunstable-options", "--ensure-time"},
       {{"QEL_TEST_BOOTSTRAP", "1"},
        {"QEL_TEST_TIME_UNIT", "1,2"},
        {"QEL_TEST_TIME_DOCTEST", "3,3"}},
       [&](RunOptions& o) {
         // The integration setting is absent and keeps its default pair. The doc pair 3,3 shows
         // that a warn time equal to the critical time is accepted.
         o.time_options = TimeOptions{true, {1ms, 2ms}, {500ms, 1000ms}, {3ms, 3ms}};
       }},
      {"huge thresholds saturate",
       {"-Zunstable-options", "--report-time"},
       {{"QEL_TEST_BOOTSTRAP", "1"},
        {"QEL_TEST_TIME_UNIT", "18446744073709551615,18446744073709551615"}},
       [&](RunOptions& o) {
         o.time_options = default_times;
         // So many milliseconds, multiplied by a million, do not fit the count of nanoseconds, so
         // both thresholds stop at the largest duration and do not wrap around to a small or
         // negative one.
         o.time_options->unit = {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()};
       }},
      {"bad time settings unread without time options",
       {},
       {{"QEL_TEST_TIME_UNIT", "x"}},
       [](RunOptions&) {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = parse(c.args, c.env);
    RunOptions expected;
    c.expect(expected);
    // Must stop the test here: std::get throws when the outcome holds another alternative.
    ASSERT_TRUE(std::holds_alternative<RunOptions>(outcome));
    EXPECT_EQ(std::get<RunOptions>(outcome), expected);
  }
}

// There is no name, as the arguments identify a case. A text that ends in a space is just the
// start of the message; the test adds the shared ending to it.
struct RefusalCase {
  std::vector<std::string> args;
  Env env;
  std::string_view text;
};

// The order of the faults matters as much as their texts. An unknown option wins over a repeated
// one even when the repetition comes first, so repeats are judged after the whole line is read.
// The rejected letter after -h is quoted as a whole character of two bytes, not as its first byte.
// In "99999999999999999999x" the number overflows before the x is reached, so it is called too
// large and not an invalid digit.
TEST(ParseCommandLine, RefusesWithTheFirstFaultsText) {
  constexpr std::string_view LATE =
      "is accepted only by experimental builds of the toolchain, together with -Z unstable-options "
      "(which needs QEL_TEST_BOOTSTRAP set in the environment)";
  // clang-format off
  const std::vector<RefusalCase> cases = {
      {{"--frobnicate"}, {}, "Unrecognized option: 'frobnicate'"},
      {{"--lis"}, {}, "Unrecognized option: 'lis'"},
      {{"-x"}, {}, "Unrecognized option: 'x'"},
      {{"-hx"}, {}, "Unrecognized option: 'x'"},
      {{"-h\xc3\xa9"}, {}, "Unrecognized option: '\xc3\xa9'"},
      {{"--=x"}, {}, "Unrecognized option: ''"},
      {{"--logfile"}, {}, "Argument to option 'logfile' missing"},
      {{"-Z"}, {}, "Argument to option 'Z' missing"},
      {{"--list=yes"}, {}, "Option 'list' does not take an argument"},
      {{"--help=1"}, {}, "Option 'help' does not take an argument"},
      {{"--list", "--list"}, {}, "Option 'list' given more than once"},
      {{"-h", "--help"}, {}, "Option 'help' given more than once"},
      {{"-qq"}, {}, "Option 'quiet' given more than once"},
      {{"--color=always", "--color=never"}, {}, "Option 'color' given more than once"},
      // Syntax errors win over help, and an earlier syntax error over a later one.
      {{"-h", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"--list", "--list", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
      // Validation, in order.
      {{"-Zunstable-options"},
       {},
       "the option `Z` is accepted only by experimental builds of the toolchain; set "
       "QEL_TEST_BOOTSTRAP to allow it"},
      {{"-Zother"}, UNSTABLE, "Unrecognized option to `Z`"},
      {{"--force-run-in-process"}, {}, "the \"force-run-in-process\" flag "},
      {{"--exclude-should-panic", "--fail-fast"}, {}, "the \"exclude-should-panic\" flag "},
      {{"--fail-fast"}, {}, "the \"fail-fast\" flag "},
      {{"--report-time"}, {}, "the \"report-time\" flag "},
      {{"--ensure-time"}, {}, "the \"ensure-time\" flag "},
      {{"--shuffle"}, {}, "the \"shuffle\" flag "},
      {{"--shuffle-seed=1"}, {}, "the \"shuffle-seed\" option "},
      {{"--format=json"}, {}, "the \"json\" format "},
      {{"--format=junit"}, {}, "the \"junit\" format "},
      {{"-Zunstable-options", "--shuffle-seed=x"},
       UNSTABLE,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"-Zunstable-options", "--shuffle-seed="},
       UNSTABLE,
       "argument for --shuffle-seed must be a number (error: cannot parse integer from empty "
       "string)"},
      {{"-Zunstable-options", "--shuffle-seed=18446744073709551616"},
       UNSTABLE,
       "argument for --shuffle-seed must be a number (error: number too large to fit in target "
       "type)"},
      {{"-Zunstable-options", "--shuffle-seed=-1"},
       UNSTABLE,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"--ignored", "--include-ignored", "--test-threads=0"},
       {},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0", "--color=x"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "two"},
       {},
       "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
      {{"--test-threads", "99999999999999999999x"},
       {},
       "argument for --test-threads must be a number > 0 (error: number too large to fit in target "
       "type)"},
      {{"--color=sometimes", "--format=x"},
       {},
       "argument for --color must be auto, always, or never (was sometimes)"},
      {{"--format", "xml"},
       {},
       "argument for --format must be pretty, terse, json or junit (was xml)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto outcome = parse(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
    const std::string& text = std::get<Refusal>(outcome).text;
    // For example, "the \"shuffle\" flag " is completed with LATE to the full sentence. The other
    // texts must match as they stand, so none of them may end in a space.
    if (c.text.ends_with(' ')) {
      EXPECT_EQ(text, std::string(c.text) + std::string(LATE));
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

// The arguments are parsed with no settings, so -Zunstable-options would be refused without the
// -h, as would the bad colour and the zero threads. Asking for help skips the checks of values and
// leaves those of the syntax.
TEST(ParseCommandLine, HelpWinsOverBadValuesButNotOverSyntax) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"},
                                                                {"--help"},
                                                                {"-hq"},
                                                                {"--color=bad", "-h"},
                                                                {"-Zunstable-options", "-h"},
                                                                {"--test-threads=0", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto outcome = parse(args);
    ASSERT_TRUE(std::holds_alternative<ShowHelp>(outcome));
    EXPECT_TRUE(std::get<ShowHelp>(outcome).text.starts_with(
        "Usage: prog [OPTIONS] [FILTERS...]\n\nOptions:\n"));
  }
  const std::vector<std::string> no_program;
  // A list without even a program name must not be read at index 0; it counts as a call with no
  // arguments and gives options.
  const auto outcome = parse_command_line(std::vector<std::string>{}, lookup({}));
  ASSERT_TRUE(std::holds_alternative<RunOptions>(outcome));
  // The empty program name is printed as it is, which leaves two spaces after "Usage:".
  const std::vector<std::string> only_help = {"", "-h"};
  const auto empty_path = parse_command_line(only_help, lookup({}));
  EXPECT_TRUE(std::get<ShowHelp>(empty_path).text.starts_with("Usage:  [OPTIONS]"));
}

// A bad setting gives a SettingFault and not a Refusal, so the caller can tell a faulty
// environment from a faulty command line. The value is split at the first comma: "1,2,3" gives 1
// and the bad number "2,3", and "," gives an empty first number, so that message ends right after
// "got ".
TEST(ParseCommandLine, InvalidSettingsAreFaultsNamingTheSetting) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string_view text;
  };
  // The time settings are read just when a time option asks for them, so these cases need
  // --report-time to reach the fault.
  const std::vector<std::string> report = {"-Zunstable-options", "--report-time"};
  // clang-format off
  const std::vector<Case> cases = {
      {{"-Zunstable-options"},
       {{"QEL_TEST_BOOTSTRAP", ""}, {"QEL_TEST_SHUFFLE_SEED", "abc"}},
       "QEL_TEST_SHUFFLE_SEED is `abc`, should be a number."},
      {report,
       {{"QEL_TEST_BOOTSTRAP", ""}, {"QEL_TEST_TIME_UNIT", "100"}},
       "Duration variable QEL_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but "
       "got 100"},
      {report,
       {{"QEL_TEST_BOOTSTRAP", ""}, {"QEL_TEST_TIME_INTEGRATION", "1,2,3"}},
       "Duration value in variable QEL_TEST_TIME_INTEGRATION is expected to be a number, but got "
       "2,3"},
      {report,
       {{"QEL_TEST_BOOTSTRAP", ""}, {"QEL_TEST_TIME_DOCTEST", "x,2"}},
       "Duration value in variable QEL_TEST_TIME_DOCTEST is expected to be a number, but got x"},
      {report,
       {{"QEL_TEST_BOOTSTRAP", ""}, {"QEL_TEST_TIME_UNIT", "3,2"}},
       "Test execution warn time should be less or equal to the critical time"},
      // The unit setting is read first.
      {{"-Zunstable-options", "--ensure-time"},
       {{"QEL_TEST_BOOTSTRAP", ""}, {"QEL_TEST_TIME_UNIT", ","}, {"QEL_TEST_TIME_DOCTEST", "1"}},
       "Duration value in variable QEL_TEST_TIME_UNIT is expected to be a number, but got "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto outcome = parse(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<SettingFault>(outcome));
    EXPECT_EQ(std::get<SettingFault>(outcome).text, c.text);
  }
  // A fault is reached only in its turn: after the -Z check, before the colour check.
  const std::vector<std::string> args = {"-Zunstable-options", "--report-time", "--color=x"};
  // Both calls pass the same arguments and the same bad time setting. Without the bootstrap
  // variable the -Z check refuses first; with it, the time setting is the first fault met, and the
  // bad colour is not reached.
  EXPECT_TRUE(std::holds_alternative<Refusal>(parse(args, {{"QEL_TEST_TIME_UNIT", "bad"}})));
  EXPECT_TRUE(std::holds_alternative<SettingFault>(
      parse(args, {{"QEL_TEST_BOOTSTRAP", ""}, {"QEL_TEST_TIME_UNIT", "bad"}})));
}

}  // namespace
}  // namespace qel_harness::detail
