#include "report/xml_text.hpp"

#include <qel_harness/format.hpp>
#include <qel_text/utf8.hpp>

namespace qel_harness::detail {
namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace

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
  std::string text = replace_all(xml_safe_text(output), "]]>", "]]]]><![CDATA[>");
  text = replace_all(text, "<?", "<]]><![CDATA[?");
  text = replace_all(text, "\n", "]]>&#xA;<![CDATA[");
  // A raw CR inside CDATA reads back as a line feed (XML normalises line ends), so it goes
  // out as a character reference too.
  text = replace_all(text, "\r", "]]>&#xD;<![CDATA[");
  text = replace_all(text, "<![CDATA[]]>", "");
  return "<![CDATA[" + text + "]]>";
}

}  // namespace qel_harness::detail
