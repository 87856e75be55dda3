/*
 * Holds the runner's options as one constant table, with a lookup by id beside it. The help output
 * walks the rows in order, while the validation code asks for a single row when it needs an
 * option's name for a refusal. Because names, value hints and help texts sit in the same row, a
 * change here shows in each of those places at once. The table is built at compile time and is not
 * modified, so references and views into it stay valid for the whole run.
 */
#include "cli/option_table.hpp"

#include <array>

namespace qel_harness::detail {
namespace {

// Adjacent literals are joined by the compiler, so only the \n escapes break lines. wrap_help
// drops the blank lines between the paragraphs and refills each paragraph to the text width, which
// means the line splits in this source do not affect the output.
constexpr std::string_view REPORT_TIME_HELP =
    "Show the run time of each test.\n"
    "\n"
    "Run times are coloured by thresholds read from QEL_TEST_TIME_UNIT, QEL_TEST_TIME_INTEGRATION "
    "and "
    "QEL_TEST_TIME_DOCTEST, one per kind of test.\n"
    "\n"
    "Each setting has the form WARN_TIME,CRITICAL_TIME in milliseconds: 500,2000 means a warn time "
    "of 0.5 "
    "seconds and a critical time of 2 seconds.\n"
    "\n"
    "Has no effect with --format=terse.";

// The limit named here is the critical time; the warn time only affects how a run time is shown.
// Both time options read the same three settings, so the value format described here has to agree
// with the one in the text above.
constexpr std::string_view ENSURE_TIME_HELP =
    "Treat a test that exceeds its time limit as failed.\n"
    "\n"
    "The limits are read from QEL_TEST_TIME_UNIT, QEL_TEST_TIME_INTEGRATION and "
    "QEL_TEST_TIME_DOCTEST, in the "
    "same form WARN_TIME,CRITICAL_TIME in milliseconds; the critical time is the limit a test must "
    "not reach.";

// Fields run: id, letter, long name, hint, repeatable, hidden, help. The hint does more than fill
// the help row: takes_value() tests it, so giving a flag a hint turns it into an option with a
// value. Skip is the one repeatable row, and the legacy nocapture spelling the one hidden row.
// Unstable has a letter but no long name, so display_name() yields "Z". The array deduces its
// size, so a row can be added without adjusting a count.
constexpr std::array OPTIONS{
    OptionDef{OptionId::IncludeIgnored, '\0', "include-ignored", "", false, false,
              "Run ignored and not ignored tests"},
    OptionDef{OptionId::Ignored, '\0', "ignored", "", false, false, "Run only ignored tests"},
    OptionDef{OptionId::ForceRunInProcess, '\0', "force-run-in-process", "", false, false,
              "Run tests in-process, as needed when a failure aborts the whole process"},
    OptionDef{OptionId::ExcludeShouldPanic, '\0', "exclude-should-panic", "", false, false,
              "Exclude the tests that are marked as expected to fail"},
    OptionDef{OptionId::Test, '\0', "test", "", false, false, "Run tests and not benchmarks"},
    OptionDef{OptionId::Bench, '\0', "bench", "", false, false, "Run benchmarks instead of tests"},
    OptionDef{OptionId::List, '\0', "list", "", false, false, "List all tests and benchmarks"},
    OptionDef{OptionId::FailFast, '\0', "fail-fast", "", false, false,
              "Don't start new tests after the first failure"},
    OptionDef{OptionId::Help, 'h', "help", "", false, false, "Display this message"},
    OptionDef{OptionId::Logfile, '\0', "logfile", "PATH", false, false,
              "Write logs to the specified file (deprecated)"},
    OptionDef{OptionId::NoCapture, '\0', "no-capture", "", false, false,
              "don't capture stdout/stderr of each task, allow printing directly"},
    OptionDef{OptionId::TestThreads, '\0', "test-threads", "n_threads", false, false,
              "Number of threads used for running tests in parallel"},
    OptionDef{OptionId::Skip, '\0', "skip", "FILTER", true, false,
              "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    OptionDef{OptionId::Quiet, 'q', "quiet", "", false, false,
              "Display one character per test instead of one line. Alias to --format=terse"},
    OptionDef{OptionId::Exact, '\0', "exact", "", false, false,
              "Exactly match filters rather than by substring"},
    OptionDef{OptionId::Color, '\0', "color", "auto|always|never", false, false,
              "Configure coloring of output:\n"
              "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
              "always = always colorize output;\n"
              "never  = never colorize output;"},
    OptionDef{OptionId::Format, '\0', "format", "pretty|terse|json|junit", false, false,
              "Configure formatting of output:\n"
              "pretty = Print verbose output;\n"
              "terse  = Display one character per test;\n"
              "json   = Output a json document;\n"
              "junit  = Output a JUnit document"},
    OptionDef{OptionId::ShowOutput, '\0', "show-output", "", false, false,
              "Show captured stdout of successful tests"},
    OptionDef{OptionId::Unstable, 'Z', "", "unstable-options", false, false,
              "Enable flags reserved for experimental builds of the toolchain:\n"
              "unstable-options = Allow use of experimental features"},
    OptionDef{OptionId::ReportTime, '\0', "report-time", "", false, false, REPORT_TIME_HELP},
    OptionDef{OptionId::EnsureTime, '\0', "ensure-time", "", false, false, ENSURE_TIME_HELP},
    OptionDef{OptionId::Shuffle, '\0', "shuffle", "", false, false, "Run tests in random order"},
    OptionDef{OptionId::ShuffleSeed, '\0', "shuffle-seed", "SEED", false, false,
              "Run tests in random order; seed the random number generator with SEED"},
    OptionDef{OptionId::NoCaptureLegacy, '\0', "nocapture", "", false, true,
              "Deprecated, use `--no-capture`"},
};

}  // namespace

std::span<const OptionDef> option_table() { return OPTIONS; }

// Searches by id instead of indexing, so rows can be reordered for the help output without
// touching the enum. A new OptionId needs a row of its own, or the lookup falls through to the
// first row.
const OptionDef& option_def(OptionId id) {
  for (const auto& def : OPTIONS) {
    if (def.id == id) return def;
  }
  return OPTIONS.front();  // unreachable: every id has a row
}

}  // namespace qel_harness::detail
