#include "report/terminal.hpp"

#include <unistd.h>

// The terminal database interface defines many short macros; it comes last and stays here.
#include <term.h>

namespace qel_harness::detail {
namespace {

// The database's answer for an absent capability is null, for a non-string one (char*)-1.
std::optional<std::string> string_capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return std::nullopt;
  return std::string(value);
}

std::string colour_sequence(const std::string& setaf, int colour) {
  const char* sequence = tiparm(setaf.c_str(), colour);
  return sequence == nullptr ? std::string() : std::string(sequence);
}

}  // namespace

bool colour_wanted(ColorConfig config, bool capture_on, bool stdout_is_terminal) {
  switch (config) {
    case ColorConfig::Always: return true;
    case ColorConfig::Never: return false;
    case ColorConfig::Auto: break;
  }
  return capture_on && stdout_is_terminal;
}

Palette terminal_palette(const std::optional<std::string>& term) {
  if (!term || term->empty()) return {};
  // A non-null status pointer keeps the lookup from printing and ending the process.
  int status = 0;
  if (setupterm(term->c_str(), STDOUT_FILENO, &status) != 0)
    return {};  // 0: found (the library's OK)
  Palette palette;
  const auto setaf = string_capability("setaf");
  const auto sgr0 = string_capability("sgr0");
  if (setaf && sgr0) {
    palette.red = colour_sequence(*setaf, 1);
    palette.green = colour_sequence(*setaf, 2);
    palette.yellow = colour_sequence(*setaf, 3);
    palette.cyan = colour_sequence(*setaf, 6);
    palette.reset = *sgr0;
  }
  del_curterm(cur_term);
  return palette;
}

Palette report_palette(const RunOptions& options, const std::optional<std::string>& term,
                       bool stdout_is_terminal) {
  if (!colour_wanted(options.color, !options.nocapture, stdout_is_terminal)) return {};
  return terminal_palette(term);
}

}  // namespace qel_harness::detail
