// The self-check program: runs the driver core's checks and exits 0 or 101.
#include <qel_harness/runtime.hpp>

#include "selfcheck.hpp"

int main(int argc, char** argv) { return qel_harness::start(argc, argv, &qel_driver::tests::main); }
