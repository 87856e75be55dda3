/*
 * Lays out report text: the table renderer measures every row before writing any, and the free
 * functions turn counts and number lists into strings.
 */
#include "text_table.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace qelpkg {

std::string TextTable::render() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    // Rows may differ in length; a column exists once any row reaches it.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      // Cannot wrap below zero, since the first pass took the maximum over these same cells.
      const std::size_t pad = widths[i] - row[i].size();
      const bool right =
          std::find(right_aligned_.begin(), right_aligned_.end(), i) != right_aligned_.end();
      if (right) line.append(pad, ' ');
      line += row[i];
      if (!right && i + 1 < row.size()) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string decimal(WideCount value) {
  std::string digits;
  // The body runs before the test, so zero yields "0" and not an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::string number_ranges(const std::vector<std::uint32_t>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    // Without the UINT32_MAX test the addition would wrap to 0 and join a following 0 to the run.
    while (j + 1 < numbers.size() && numbers[j] != UINT32_MAX && numbers[j + 1] == numbers[j] + 1)
      ++j;
    if (!out.empty()) out += ", ";
    // A dash needs three numbers or more: {3, 4, 7, 8, 9} gives "3, 4, 7-9".
    out += j - i >= 2 ? fmt::format("{}-{}", numbers[i], numbers[j]) : std::to_string(numbers[i]);
    if (j - i == 1) out += fmt::format(", {}", numbers[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace qelpkg
