// Text from files made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace qel_text {

/// Copies `text` with every byte or character that a terminal would act on
/// made visible: C0 controls and DEL become `\xHH` (ESC is `\x1b`, a line feed
/// `\x0a`), C1 controls (U+0080 to U+009F) become `\u{HH}`, and each byte of
/// an invalid UTF-8 sequence becomes `\xHH`. Every other character, a
/// backslash included, is copied as it is, so plain text reads unchanged.
[[nodiscard]] std::string escape_control(std::string_view text);

}  // namespace qel_text
