// A program whose one check prints a line and returns a failure text, as a check table written
// by hand (without the generator) does: the text must reach every report as the check's
// error output.
#include <iostream>
#include <string>

#include <qel_harness/check.hpp>
#include <qel_harness/runtime.hpp>

namespace {

qel_harness::CheckResult returns_a_failure_text() {
  std::cout << "printed before the failure\n";
  return std::unexpected(std::string("the device answered \"busy\" <twice>"));
}

constexpr qel_harness::CheckDescriptor CHECKS[] = {
    {.name = "device::returns_a_failure_text",
     .source_path = "failure_text.cpp",
     .start_line = 12,
     .start_col = 26,
     .end_line = 12,
     .end_col = 48,
     .run = &returns_a_failure_text},
};

void suite() { qel_harness::test_main_static(CHECKS); }

}  // namespace

int main(int argc, char** argv) { return qel_harness::start(argc, argv, &suite); }
