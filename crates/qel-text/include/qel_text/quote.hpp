// Quoted-literal rendering of texts, shared by every debug rendering of the project.
#pragma once

#include <string>
#include <string_view>

namespace qel_text {

/// Renders `text` between double quotes: `"` and `\` get a backslash; line
/// feed, carriage return, tab and NUL become \n, \r, \t, \0; every other
/// non-printable character becomes \u{hex}. A single quote stays as it is.
/// Bytes that are not valid UTF-8 render as \x{hex} escapes of each byte.
[[nodiscard]] std::string quoted(std::string_view text);

/// Appends the quoted rendering of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

}  // namespace qel_text
