// The package tool's shared frame: where commands write, how they fail, and
// the table entry through which each command joins the command line.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace CLI {
class App;
}

namespace qelpkg {

class ProgressLine;

/// Exit status of success and of an `diff` that found nothing.
inline constexpr int EXIT_OK = 0;
/// Exit status of a refused package or input, and of a `diff` that found differences.
inline constexpr int EXIT_REFUSED = 1;
/// Exit status of a command line the tool cannot run.
inline constexpr int EXIT_USAGE = 2;

/// Where a command writes: its report, its errors and progress, and whether
/// the error stream is a terminal that redraws a line (not `TERM=dumb`): a
/// progress line is drawn only there.
struct Context {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
  /// The width of that terminal, asked at each drawing; null is 80 columns.
  unsigned (*terminal_columns)() = nullptr;
  /// The run's progress line, or null when none is drawn (`run_tool` sets it
  /// from `err_is_terminal` and the command line).
  ProgressLine* progress = nullptr;
};

/// Why a command stopped: the one-line message and the exit status.
struct Failure {
  std::string message;
  int status = EXIT_REFUSED;
};

/// What a command returns: its exit status, or the failure to report.
using Outcome = std::expected<int, Failure>;

/// A refusal (exit status 1) with `message`.
[[nodiscard]] inline std::unexpected<Failure> refuse(std::string message) {
  return std::unexpected(Failure{std::move(message), EXIT_REFUSED});
}
/// A usage error (exit status 2) with `message`.
[[nodiscard]] inline std::unexpected<Failure> usage(std::string message) {
  return std::unexpected(Failure{std::move(message), EXIT_USAGE});
}

/// One entry of the command table.
struct CommandSpec {
  std::string_view name;
  std::string_view summary;
  /// Declares the command's arguments on `command` and returns what runs the
  /// command once the line has been parsed into them.
  std::function<Outcome()> (*declare)(CLI::App& command, const Context& context);
};

/// The nearest of `candidates` to the misspelt `word`, when it is close
/// enough to be meant (few edits for its length), else empty.
[[nodiscard]] std::string_view nearest_word(std::string_view word,
                                            std::span<const std::string_view> candidates);

/// Runs the tool on `args` (the program name first) and returns its exit status.
[[nodiscard]] int run_tool(std::span<const std::string> args, const Context& context);

}  // namespace qelpkg
