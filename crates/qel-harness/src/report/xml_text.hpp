// Text for the JUnit report: attribute values and character data that every XML 1.0 parser reads.
#pragma once

#include <string>
#include <string_view>

namespace qel_harness::detail {

/// `text` made safe for an XML document: invalid UTF-8 becomes U+FFFD, and each character
/// XML 1.0 cannot hold (C0 controls other than tab, line feed and carriage return, U+FFFE,
/// U+FFFF) is written as the text \u{hex}, e.g. \u{1b}. Other text is unchanged.
[[nodiscard]] std::string xml_safe_text(std::string_view text);

/// `text` for a double-quoted attribute value: xml_safe_text, then & < > " as entity
/// references and tab, line feed, carriage return as &#x9; &#xA; &#xD; (so they survive
/// attribute-value normalization).
[[nodiscard]] std::string xml_attribute(std::string_view text);

/// Captured output as character data on a single line that reads back as xml_safe_text of it:
/// "]]>" becomes "]]]]><![CDATA[>", "<?" becomes "<]]><![CDATA[?", each line feed
/// "]]>&#xA;<![CDATA[", each carriage return "]]>&#xD;<![CDATA[" (a raw one would read back
/// as a line feed), and the whole is wrapped in "<![CDATA[" "]]>". The empty section between
/// two adjacent line ends is left out; the first and the last section are always there.
[[nodiscard]] std::string junit_cdata(std::string_view output);

}  // namespace qel_harness::detail
