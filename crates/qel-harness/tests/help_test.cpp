// The help output: option rows, word packing, and the layout around them.
#include "cli/help.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qel_harness::detail {
namespace {

// The options part of the help output, byte for byte: rows padded or broken at column 24,
// texts packed into 54 columns, the hidden synonym left out.
constexpr std::string_view OPTIONS_SECTION = R"(Usage: ./qel-selfcheck [OPTIONS] [FILTERS...]

Options:
        --include-ignored 
                        Run ignored and not ignored tests
        --ignored       Run only ignored tests
        --force-run-in-process 
                        Run tests in-process, as needed when a failure aborts
                        the whole process
        --exclude-should-panic 
                        Exclude the tests that are marked as expected to fail
        --test          Run tests and not benchmarks
        --bench         Run benchmarks instead of tests
        --list          List all tests and benchmarks
        --fail-fast     Don't start new tests after the first failure
    -h, --help          Display this message
        --logfile PATH  Write logs to the specified file (deprecated)
        --no-capture    don't capture stdout/stderr of each task, allow
                        printing directly
        --test-threads n_threads
                        Number of threads used for running tests in parallel
        --skip FILTER   Skip tests whose names contain FILTER (this flag can
                        be used multiple times)
    -q, --quiet         Display one character per test instead of one line.
                        Alias to --format=terse
        --exact         Exactly match filters rather than by substring
        --color auto|always|never
                        Configure coloring of output:
                        auto = colorize if stdout is a tty and tests are run
                        on serially (default);
                        always = always colorize output;
                        never = never colorize output;
        --format pretty|terse|json|junit
                        Configure formatting of output:
                        pretty = Print verbose output;
                        terse = Display one character per test;
                        json = Output a json document;
                        junit = Output a JUnit document
        --show-output   Show captured stdout of successful tests
    -Z unstable-options Enable flags reserved for experimental builds of the
                        toolchain:
                        unstable-options = Allow use of experimental features
        --report-time   Show the run time of each test.
                        Run times are coloured by thresholds read from
                        QEL_TEST_TIME_UNIT, QEL_TEST_TIME_INTEGRATION and
                        QEL_TEST_TIME_DOCTEST, one per kind of test.
                        Each setting has the form WARN_TIME,CRITICAL_TIME in
                        milliseconds: 500,2000 means a warn time of 0.5
                        seconds and a critical time of 2 seconds.
                        Has no effect with --format=terse.
        --ensure-time   Treat a test that exceeds its time limit as failed.
                        The limits are read from QEL_TEST_TIME_UNIT,
                        QEL_TEST_TIME_INTEGRATION and QEL_TEST_TIME_DOCTEST,
                        in the same form WARN_TIME,CRITICAL_TIME in
                        milliseconds; the critical time is the limit a test
                        must not reach.
        --shuffle       Run tests in random order
        --shuffle-seed SEED
                        Run tests in random order; seed the random number
                        generator with SEED


)";

// The section is compared as a prefix and the rest by a few marks, so the wording of the later
// part can change without touching this test. The program path given here reappears in the usage
// line.
TEST(Help, ListsEveryVisibleOptionInItsRow) {
  const std::string help = help_text("./qel-selfcheck");
  // Must be an ASSERT: the substr below throws when the help is shorter than the section.
  ASSERT_TRUE(help.starts_with(OPTIONS_SECTION)) << help;
  const std::string_view rest = std::string_view(help).substr(OPTIONS_SECTION.size());
  EXPECT_NE(rest.find("\nTest Attributes:\n"), std::string_view::npos);
  EXPECT_TRUE(rest.ends_with(".\n"));
  // The parser accepts --nocapture as a synonym, but the help must not show it. The listed
  // --no-capture does not contain this text, so it cannot trip the search.
  EXPECT_EQ(help.find("--nocapture"), std::string::npos);
}

// Words are joined by one space as long as the line stays within 54 characters: 50 + 1 + 3 = 54
// fits, 50 + 1 + 4 = 55 breaks. A newline in the source still ends a line, unless the line it ends
// is blank. A word of 55 characters is neither cut nor joined with its neighbours. The case with
// \xc3\xa9 has 26 + 1 + 27 = 54 characters in 55 bytes, so a count of bytes would break it.
TEST(Help, PacksWordsIntoLinesOfAtMost54) {
  // A continued line starts at column 24, under the text of its row; the first line gets no indent
  // here because the option stands before it.
  const std::string indent(24, ' ');
  const std::string fifty_four(54, 'a');
  // The name is for the failure message; text goes in and wrapped must come out, with the indent
  // of the continued lines included.
  struct Case {
    std::string_view name;
    std::string text;
    std::string wrapped;
  };
  // clang-format off
  const Case cases[] = {
      {"runs of blanks collapse", "a   b\tc", "a b c"},
      {"outer blanks and blank lines go", "  \n a \n\n   \n b  \n", "a\n" + indent + "b"},
      {"exactly 54 fits", std::string(50, 'x') + " yyy", std::string(50, 'x') + " yyy"},
      {"55 breaks", std::string(50, 'x') + " yyyy", std::string(50, 'x') + "\n" + indent + "yyyy"},
      {"an over-long word stands alone", "a " + fifty_four + "b c",
       "a\n" + indent + fifty_four + "b\n" + indent + "c"},
      {"characters, not bytes",
       std::string(26, 'x') + " " + std::string(27, 'x').replace(0, 1, "\xc3\xa9"),
       std::string(26, 'x') + " " + std::string(27, 'x').replace(0, 1, "\xc3\xa9")},
      {"empty", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_help(c.text), c.wrapped);
  }
}

TEST(Help, RowsOf24CharactersOrMoreBreakBeforeTheText) {
  // The '\0' means that the option has no letter. The row is then 8 blanks, two dashes, 12 letters
  // and one blank, which makes the 23 columns.
  OptionDef def{OptionId::Skip, '\0', "abcdefghijkl", "", false, false, "text"};
  EXPECT_EQ(help_row(def), "        --abcdefghijkl  text");  // 23 columns: padded to 24
  // One more letter fills the 24 columns and leaves no gap before the text, so the text moves to
  // the next line. The blank after the name stays at the end of the broken row.
  def.long_name = "abcdefghijklm";                           // 24 columns: broken
  EXPECT_EQ(help_row(def), "        --abcdefghijklm \n                        text");
  // Without a long name the row starts at the letter's place in column 4 and the hint follows
  // after one blank: "-Z V" ends at column 8, and 16 blanks lead up to the text.
  const OptionDef letter_only{OptionId::Unstable, 'Z', "", "V", false, false, "t"};
  EXPECT_EQ(help_row(letter_only), "    -Z V                t");
}

}  // namespace
}  // namespace qel_harness::detail
