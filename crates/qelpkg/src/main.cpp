// qelpkg: the package tool.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tool.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv, argv + argc);
  const qelpkg::Context context{
      .out = std::cout, .err = std::cerr, .err_is_terminal = ::isatty(STDERR_FILENO) == 1};
  const int status = qelpkg::run_tool(args, context);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "qelpkg: error: cannot write the standard output\n";
    return qelpkg::EXIT_REFUSED;
  }
  return status;
}
