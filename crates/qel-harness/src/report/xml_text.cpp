#include "report/xml_text.hpp"

#include <qel_harness/format.hpp>
#include <qel_text/utf8.hpp>

namespace qel_harness::detail {

std::string xml_safe_text(std::string_view text) {
  const std::string valid = qel_text::to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  constexpr std::string_view NONCHAR_FFFE = "\xEF\xBF\xBE";
  constexpr std::string_view NONCHAR_FFFF = "\xEF\xBF\xBF";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      // The code point in lowercase hexadecimal without leading zeros, as in \u{1b}.
      constexpr std::string_view HEX = "0123456789abcdef";
      out += "\\u{";
      if (byte >= 0x10) out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
      out += '}';
      continue;
    }
    const std::string_view rest = std::string_view(valid).substr(i);
    if (rest.starts_with(NONCHAR_FFFE) || rest.starts_with(NONCHAR_FFFF)) {
      out += rest.starts_with(NONCHAR_FFFE) ? "\\u{fffe}" : "\\u{ffff}";
      i += 2;
      continue;
    }
    out += valid[i];
  }
  return out;
}

std::string xml_attribute(std::string_view text) {
  std::string out;
  for (const char c : xml_safe_text(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string junit_cdata(std::string_view output) {
  const std::string text = xml_safe_text(output);
  std::string out = "<![CDATA[";
  out.reserve(text.size() + 2 * out.size());
  // After a line end the next section opens only when a character other than a line end
  // follows, so a blank line leaves no empty section between its references. Only sections
  // this function opened are left out: a "<![CDATA[" of the output itself is plain text here.
  bool section_open = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      if (section_open) out += "]]>";
      section_open = false;
      // As references the document stays on one line, and a CR reads back as a CR: a raw one
      // inside CDATA would read back as a line feed (XML normalises line ends).
      out += c == '\n' ? "&#xA;" : "&#xD;";
      continue;
    }
    if (!section_open) out += "<![CDATA[";
    section_open = true;
    const std::string_view rest = std::string_view(text).substr(i);
    if (rest.starts_with("]]>")) {
      out += "]]]]><![CDATA[>";
      i += 2;
    } else if (rest.starts_with("<?")) {
      out += "<]]><![CDATA[?";
      i += 1;
    } else {
      out += c;
    }
  }
  out += section_open ? "]]>" : "<![CDATA[]]>";
  return out;
}

}  // namespace qel_harness::detail
