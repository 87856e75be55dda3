/*
 * Builds the help output from the option table. For each row that is not hidden, the names and
 * hint form a left column, the help text is wrapped into a right column, and a fixed closing text
 * follows the last row. Widths are counted in characters rather than bytes, so that the columns
 * line up when a text is not plain ASCII.
 */
#include "cli/help.hpp"

#include <qel_harness/format.hpp>
#include <vector>

namespace qel_harness::detail {
namespace {

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

constexpr std::string_view CLOSING_TEXT =
    R"(Each FILTER is matched against the names of all tests, and only the tests
whose names contain it are run. When several filters are given, a test runs
if its name matches any one of them.

All tests run in parallel by default. To run them one at a time, pass
--test-threads=1 (or set QEL_TEST_THREADS=1).

Tests run in alphabetical order by default. Pass --shuffle to run them in a
random order instead; the header then shows the shuffle seed, and passing that
seed to --shuffle-seed repeats the same order. Shuffling does not change how
many tests run at once.

The standard output and standard error of every test are captured by default.
Pass --no-capture (or set QEL_TEST_NOCAPTURE to any value but 0) to let tests
print straight to the terminal. Log output is not captured.

Test Attributes:

    test - Marks a function as a test: it takes no arguments and passes
        when it returns without failing.
    bench - Marks a function as a benchmark, measured with --bench and
        listed as a benchmark by --list.
    should fail - The test passes only when it fails. With an expected
        text, its failure text must also contain that text.
    ignore - The test is reported as ignored instead of run, unless
        --ignored or --include-ignored is given. An optional reason is
        shown beside it.
)";

// Character count of UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them alone; "é"
  // is two bytes and counts as 1.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(WHITESPACE, pos)) != std::string_view::npos) {
    const auto end = line.find_first_of(WHITESPACE, pos);
    // For the last word `end` is npos; the oversized count is clipped by substr, and the next
    // search from npos finds nothing and ends the loop.
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace

std::string wrap_help(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes text.size() so that an empty last line is still visited; `start` then
  // becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string current;
    std::size_t width = 0;
    for (const auto word : words(text.substr(start, end - start))) {
      const std::size_t w = char_count(word);
      // The 1 is the joining space: at width 50 a 3-character word still fits (54), a 4-character
      // word starts a new line. Words are not split, so an overlong one stands alone.
      if (!current.empty() && width + 1 + w > HELP_TEXT_WIDTH) {
        lines.push_back(std::move(current));
        // A moved-from string has no guaranteed content, so it is cleared before reuse.
        current.clear();
        width = 0;
      }
      if (!current.empty()) {
        current += ' ';
        ++width;
      }
      current += word;
      width += w;
    }
    if (!current.empty()) lines.push_back(std::move(current));
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += '\n';
      out.append(HELP_TEXT_COLUMN, ' ');
    }
    out += lines[i];
  }
  return out;
}

std::string help_row(const OptionDef& def) {
  std::string row = "    ";
  if (def.short_name != '\0') {
    row += '-';
    row += def.short_name;
    row += def.long_name.empty() ? " " : ", ";
  } else {
    // Four spaces stand in for "-h, " so that long names start in the same column.
    row += "    ";
  }
  if (!def.long_name.empty()) {
    row += "--";
    row += def.long_name;
    row += ' ';
  }
  row += def.hint;
  const std::size_t width = char_count(row);
  // "-h, --help " is 15 wide and gets 9 spaces; "--test-threads n_threads" reaches 32, so its help
  // starts on the next line.
  if (width < HELP_TEXT_COLUMN) {
    row.append(HELP_TEXT_COLUMN - width, ' ');
  } else {
    row += '\n';
    row.append(HELP_TEXT_COLUMN, ' ');
  }
  row += wrap_help(def.help);
  return row;
}

std::string help_text(std::string_view program) {
  std::string out = qel_harness::format("Usage: {} [OPTIONS] [FILTERS...]\n\nOptions:\n", program);
  for (const auto& def : option_table()) {
    if (def.hidden) continue;
    out += help_row(def);
    out += '\n';
  }
  out += "\n\n";
  out += CLOSING_TEXT;
  return out;
}

}  // namespace qel_harness::detail
