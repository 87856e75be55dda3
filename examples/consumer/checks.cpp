// A program outside the project that runs a check table of its own with qel::harness.
#include <string>

#include <qel_harness/check.hpp>
#include <qel_harness/runtime.hpp>

namespace {

qel_harness::CheckResult adds() {
  if (2 + 2 != 4) return std::unexpected(std::string("2 + 2 is not 4"));
  return {};
}

constexpr qel_harness::CheckDescriptor CHECKS[] = {
    {.name = "adds",
     .source_path = "checks.cpp",
     .start_line = 9,
     .start_col = 26,
     .end_line = 9,
     .end_col = 30,
     .run = &adds},
};

void suite() { qel_harness::test_main_static(CHECKS); }

}  // namespace

int main(int argc, char** argv) { return qel_harness::start(argc, argv, &suite); }
