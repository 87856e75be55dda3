// The colour sequences of a report.
#pragma once

#include <string>
#include <string_view>

namespace qel_harness::detail {

/// Escape sequences for the report's colours; all empty when colour is off.
struct Palette {
  std::string red, green, yellow, cyan, reset;

  /// True when colour is on.
  [[nodiscard]] bool on() const { return !reset.empty(); }

  /// `text` between `colour` and the reset when colour is on, `text` alone otherwise.
  [[nodiscard]] std::string paint(const std::string& colour, std::string_view text) const {
    if (!on()) return std::string(text);
    std::string out = colour;
    out += text;
    out += reset;
    return out;
  }
};

}  // namespace qel_harness::detail
