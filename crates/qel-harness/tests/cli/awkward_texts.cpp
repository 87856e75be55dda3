// The program of the round-trip cases: a hand-written table whose names, ignore reason and
// source path hold what the JSON and JUnit reports must carry through (quotes, backslashes,
// markup, controls, line and paragraph separators, bytes that are not UTF-8), and a check
// that prints whatever bytes it is given and fails, so that its output is in both reports.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <qel_harness/check.hpp>
#include <qel_harness/runtime.hpp>

namespace {

// QEL_ROUND_TRIP_OUTPUT: the bytes to print, in hexadecimal.
// QEL_ROUND_TRIP_REPEAT: how many times to print them (1 when unset), for long outputs.
qel_harness::CheckResult prints_given_bytes() {
  const char* hex = std::getenv("QEL_ROUND_TRIP_OUTPUT");
  const char* repeat = std::getenv("QEL_ROUND_TRIP_REPEAT");
  if (hex == nullptr) return std::unexpected(std::string("QEL_ROUND_TRIP_OUTPUT is not set"));
  std::string bytes;
  const std::string_view digits(hex);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
  }
  const long times = repeat != nullptr ? std::strtol(repeat, nullptr, 10) : 1;
  for (long i = 0; i < times; ++i) std::cout.write(bytes.data(), std::ssize(bytes));
  return std::unexpected(std::string("printed the given bytes"));
}

qel_harness::CheckResult passes() { return {}; }

// Sorted by name, byte by byte.
constexpr qel_harness::CheckDescriptor CHECKS[] = {
    {.name = "names::\"quoted\\back\\\"slash\"",
     .source_path = "awkward_texts.cpp",
     .run = &passes},
    {.name = "names::bad\xff"
             "byte\xe2\x82",
     .ignore = true,
     .ignore_message = "needs \xc0\xaf the \"device\"\x01\t\\",
     .source_path = "awkward_texts.cpp",
     .run = &passes},
    {.name = "names::controls\x01\x1b\t\x7f", .source_path = "awkward_texts.cpp", .run = &passes},
    {.name = "names::line\xe2\x80\xa8separator\xe2\x80\xa9",
     .source_path = "awkward_texts.cpp",
     .run = &passes},
    {.name = "names::markup<&>]]>'\n", .source_path = "awkward_texts.cpp", .run = &passes},
    {.name = "texts::does_not_fail",
     .source_path = "dir\twith \"quotes\" <&>\r\nline\x01\xed\xa0\x80.cpp",
     .start_line = 7,
     .start_col = 3,
     .should_fail = qel_harness::ShouldFail::yes(),
     .run = &passes},
    {.name = "texts::prints_given_bytes",
     .source_path = "awkward_texts.cpp",
     .run = &prints_given_bytes},
};

void suite() { qel_harness::test_main_static(CHECKS); }

}  // namespace

int main(int argc, char** argv) { return qel_harness::start(argc, argv, &suite); }
