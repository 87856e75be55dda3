// Hashes and text forms of the reports: SipHash-1-3 vectors, JSON escaping and numbers, XML text.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/siphash.hpp"
#include "report/json_text.hpp"
#include "report/xml_text.hpp"

namespace qel_harness::detail {
namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(SipHash13, MatchesTheReferenceVectorsWholeAndInPieces) {
  const char* dir = std::getenv("QEL_TEST_DATA");
  ASSERT_NE(dir, nullptr);
  std::ifstream file(std::string(dir) + "/siphash13.tsv");
  ASSERT_TRUE(file);
  int vectors = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line.front() == '#') continue;
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string input = from_hex(line.substr(0, tab));
    const auto expected = std::stoull(line.substr(tab + 1), nullptr, 16);
    SCOPED_TRACE(line);
    EXPECT_EQ(siphash13(input), expected);
    // Split at every point: the incremental hasher must not depend on piece boundaries.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      SipHasher13 hasher;
      hasher.write(std::string_view(input).substr(0, cut));
      hasher.write(std::string_view(input).substr(cut));
      EXPECT_EQ(hasher.finish(), expected) << "cut at " << cut;
    }
    ++vectors;
  }
  EXPECT_GT(vectors, 0);
  SipHasher13 words;
  words.write_u64_le(0x2a);
  words.write_u64_le(0x0123456789abcdefULL);
  EXPECT_EQ(words.finish(), siphash13(from_hex("2a00000000000000efcdab8967452301")));
}

TEST(JsonText, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view in, out;
  };
  // clang-format off
  const Case cases[] = {
      {"plain text", "plain text"},
      {"say \"hi\" \\ there", "say \\\"hi\\\" \\\\ there"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string_view("\0\x01\x0b\x1b\x1f\x7f", 6), "\\u0000\\u0001\\u000b\\u001b\\u001f\\u007f"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      // Line and paragraph separators are JSON text as they are.
      {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9"},
      // Each invalid sequence is one U+FFFD, so the line stays UTF-8: a stray byte, an encoded
      // surrogate (three), an overlong form (two) and a sequence cut off by the end.
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xed\xa0\x80\xc0\xaf\"\xe2\x82",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\"\xef\xbf\xbd"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string out = "<";
    append_json_escaped(out, c.in);
    EXPECT_EQ(out, "<" + std::string(c.out));
  }
}

TEST(JsonText, NumbersAreShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    std::string_view text;
  };
  // clang-format off
  const Case cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.000012, "0.000012"},
      {1e-9, "0.000000001"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {1.25e22, "12500000000000000000000"},
      {-2.5e-7, "-0.00000025"},
      {0.30000000000000004, "0.30000000000000004"},
      // Seventeen significant digits at most, even where the exact value has more.
      {0x1.3d338aae48209p+60, "1428547813435902200"},
      {-0x1.ed2cc1332d31ap+65, "-71073982370438920000"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(json_number(c.value), c.text);
    EXPECT_EQ(std::strtod(json_number(c.value).c_str(), nullptr), c.value);
  }
  EXPECT_EQ(json_number(seconds_of(std::chrono::nanoseconds(1'500'000'000))), "1.5");
  EXPECT_EQ(json_number(seconds_of(std::chrono::nanoseconds(12'345))), "0.000012345");
}

TEST(XmlText, CharacterDataStaysOnOneLineAndWellFormed) {
  struct Case {
    std::string_view name, in, out;
  };
  // clang-format off
  const Case cases[] = {
      {"plain", "hello", "<![CDATA[hello]]>"},
      {"empty", "", "<![CDATA[]]>"},
      {"line breaks", "a\nb\n", "<![CDATA[a]]>&#xA;<![CDATA[b]]>&#xA;<![CDATA[]]>"},
      {"blank lines drop empty sections", "a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
      {"end marker", "x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
      {"processing instruction", "<?xml?>", "<![CDATA[<]]><![CDATA[?xml?>]]>"},
      {"escape byte of colour codes", "\x1b[31mred\x1b[0m", "<![CDATA[\\u{1b}[31mred\\u{1b}[0m]]>"},
      {"tab is kept", "a\tb", "<![CDATA[a\tb]]>"},
      {"carriage return as a reference", "a\rb\r", "<![CDATA[a]]>&#xD;<![CDATA[b]]>&#xD;<![CDATA[]]>"},
      {"line end of two characters", "a\r\nb", "<![CDATA[a]]>&#xD;&#xA;<![CDATA[b]]>"},
      {"invalid UTF-8",
       "a\xff"
       "b",
       "<![CDATA[a\xef\xbf\xbd"
       "b]]>"},
      {"non-characters", "\xef\xbf\xbe\xef\xbf\xbf", "<![CDATA[\\u{fffe}\\u{ffff}]]>"},
      // Only an empty section opened here is left out, never text of the output.
      {"an opening of the output's own before a line end", "<![CDATA[\n<![CDATA[\r",
       "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[<![CDATA[]]>&#xD;<![CDATA[]]>"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(junit_cdata(c.in), c.out);
  }
}

TEST(XmlText, AttributesEscapeMarkupAndWhitespace) {
  EXPECT_EQ(xml_attribute("plain message"), "plain message");
  EXPECT_EQ(xml_attribute("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
  EXPECT_EQ(xml_attribute("x\n  y\tz\r"), "x&#xA;  y&#x9;z&#xD;");
  EXPECT_EQ(xml_attribute("\x07"
                          "bell"),
            "\\u{7}bell");
}

}  // namespace
}  // namespace qel_harness::detail
