// The colour rule, and the terminal lookup that must never print, fail or end the process.
#include <gtest/gtest.h>

#include "report/terminal.hpp"

namespace qel_harness::detail {
namespace {

// Pins when report output is coloured, first through a table for colour_wanted, then through
// palettes that must come back off. Auto needs capture and a terminal and no no_color; each Auto
// row expecting false breaks just one of these. Always and Never hold whatever the flags say.
TEST(Colour, AutoNeedsCaptureATerminalAndNoNoColor) {
  struct Case {
    ColorConfig config;
    bool capture, terminal, no_color, coloured;
  };
  // clang-format off
  const Case cases[] = {
      {ColorConfig::Auto, true, true, false, true},    {ColorConfig::Auto, false, true, false, false},
      {ColorConfig::Auto, true, false, false, false},  {ColorConfig::Always, false, false, false, true},
      {ColorConfig::Never, true, true, false, false},  {ColorConfig::Auto, true, true, true, false},
      {ColorConfig::Always, true, true, true, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(colour_wanted(c.config, c.capture, c.terminal, c.no_color), c.coloured);
  }
}

TEST(Colour, NoDescriptionMeansNoColour) {
  for (const char* term : {"", "no-such-terminal-anywhere", "../../etc/passwd", "dumb"}) {
    // The path-like name must give no colour, just as an unknown one does.
    SCOPED_TRACE(term);
    EXPECT_FALSE(terminal_palette(std::string(term)).on());
  }
  EXPECT_FALSE(terminal_palette(std::nullopt).on());
  RunOptions never;
  // Never has to win even when the terminal name is a well-known colour one.
  never.color = ColorConfig::Never;
  EXPECT_FALSE(report_palette(never, "xterm-256color", true).on());
}

}  // namespace
}  // namespace qel_harness::detail
