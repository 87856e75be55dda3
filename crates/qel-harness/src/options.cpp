// Parsing and validation of the runner's command line.
#include "options.hpp"

#include <utility>

namespace qel_harness::detail {

TimeThreshold TimeOptions::for_kind(CheckKind kind) const {
  using namespace std::chrono_literals;
  // Declaration order of CheckKind: Unit, Integration, Doc, Unknown.
  switch (static_cast<std::uint8_t>(kind)) {
    case 0: return unit;
    case 1: return integration;
    case 2: return doctest;
    default: return {60s, 120s};
  }
}

ParseOutcome parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
  (void)args;
  (void)env;
  return RunOptions{};
}

}  // namespace qel_harness::detail
