// The four-check program of the command-line cases: four passing checks that print nothing,
// named as the checks of qel-selfcheck are, so the cases keep their texts while the runner's
// tests need nothing above the runner.
#include <qel_harness/check.hpp>
#include <qel_harness/runtime.hpp>

namespace four {

void main();

namespace tests {

QEL_CHECK()
void decodes_every_qel21_exception_type() {}

QEL_CHECK()
void detects_reused_host_transfer_storage() {}

QEL_CHECK()
void framing_marks_final_packet() {}

QEL_CHECK()
void host_batch_ranges_support_parallel_and_legacy_calls() {}

}  // namespace tests
}  // namespace four

int main(int argc, char** argv) { return qel_harness::start(argc, argv, &four::main); }
