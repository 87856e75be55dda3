// qelpkg: the package tool.

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tool.hpp"

namespace {

// The width of the terminal on standard error, else $COLUMNS, else 80.
unsigned terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    const long value = std::strtol(columns, nullptr, 10);
    if (value > 0 && value < 10000) return static_cast<unsigned>(value);
  }
  return 80;
}

// A terminal that can redraw a line: not one that declares itself dumb.
bool err_is_redrawing_terminal() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDERR_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv, argv + argc);
  const qelpkg::Context context{.out = std::cout,
                                .err = std::cerr,
                                .err_is_terminal = err_is_redrawing_terminal(),
                                .terminal_columns = &terminal_columns};
  const int status = qelpkg::run_tool(args, context);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "qelpkg: error: cannot write the standard output\n";
    return qelpkg::EXIT_REFUSED;
  }
  return status;
}
