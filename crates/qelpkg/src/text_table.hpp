// Aligned plain-text tables for the human form of reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelpkg {

/// Rows of cells printed in columns two spaces apart, every column as wide
/// as its widest cell. Columns listed in `right_aligned` are padded on the
/// left (numbers); the others on the right, and the last column is never
/// padded on the right, so no line ends in spaces.
class TextTable {
 public:
  explicit TextTable(std::vector<std::size_t> right_aligned = {})
      : right_aligned_(std::move(right_aligned)) {}
  void add_row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  [[nodiscard]] std::string render() const;

 private:
  std::vector<std::size_t> right_aligned_;
  std::vector<std::vector<std::string>> rows_;
};

/// "1 call", "2 calls": `count` and the noun in its number.
[[nodiscard]] std::string plural(std::uint64_t count, std::string_view one, std::string_view many);

/// Unsigned integers as wide as the sums of many 64-bit counts.
__extension__ using WideCount = unsigned __int128;

/// `value` in decimal digits.
[[nodiscard]] std::string decimal(WideCount value);

/// `numbers` as "3, 7, 10-15": runs of consecutive ascending numbers joined.
[[nodiscard]] std::string number_ranges(const std::vector<std::uint32_t>& numbers);

}  // namespace qelpkg
