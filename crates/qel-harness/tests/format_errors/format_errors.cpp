// Format strings that must not compile, one per value of FORMAT_ERROR_CASE (see
// CMakeLists.txt beside this file); 0 is the control that must compile.
#include <qel_harness/assert.hpp>
#include <qel_harness/format.hpp>
#include <qel_harness/print.hpp>

#ifndef FORMAT_ERROR_CASE
#define FORMAT_ERROR_CASE 0
#endif

void format_error_case() {
#if FORMAT_ERROR_CASE == 0
  (void)qel_harness::format("{} and {:?} in {{braces}}", 1, "text");
  QEL_ASSERT(true, "word was {} not {}", 16, 17);
  QEL_ASSERT_EQ(1, 1, "tile {}", 0);
  qel_harness::println("{}", 2);
#elif FORMAT_ERROR_CASE == 1
  (void)qel_harness::format("{} {}", 1);
#elif FORMAT_ERROR_CASE == 2
  (void)qel_harness::format("{}", 1, 2);
#elif FORMAT_ERROR_CASE == 3
  QEL_ASSERT(false, "hex {:x} {}", 255);
#elif FORMAT_ERROR_CASE == 4
  (void)qel_harness::format("a } b");
#elif FORMAT_ERROR_CASE == 5
  QEL_ASSERT_EQ(1, 2, "packet {}");
#elif FORMAT_ERROR_CASE == 6
  qel_harness::println("{0}", 1);
#elif FORMAT_ERROR_CASE == 7
  qel_harness::eprint("unclosed {", 1);
#endif
}
