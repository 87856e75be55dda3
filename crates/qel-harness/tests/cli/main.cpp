// The command-line fixture: a generated table of many checks and a few timed ones.
#include <qel_harness/runtime.hpp>

namespace cli_fixture {
void main();
}

int main(int argc, char** argv) { return qel_harness::start(argc, argv, &cli_fixture::main); }
