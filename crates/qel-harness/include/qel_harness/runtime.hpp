// Starting a check program: the runtime start routine and the runner's entries.
#pragma once

#include <span>
#include <string>

#include <qel_harness/check.hpp>

namespace qel_harness {

/// The runtime start routine for `main(argc, argv)`: names the main thread "main" in
/// failure reports, ignores SIGPIPE (a closed pipe becomes a write error), makes an abort
/// write the running check's captured output to standard output first, then calls `entry`.
/// Returns 0 when `entry` returns, 101 when it stops with a failure.
[[nodiscard]] int start(int argc, char** argv, void (*entry)());

/// The runner's static entry: reads the program arguments, runs `checks` (sorted by name)
/// and returns when every selected check passed; otherwise ends the process with status 101
/// (at once, without waiting for checks still running, when --fail-fast stops the run).
void test_main_static(std::span<const CheckDescriptor> checks);

/// Runs `checks` with the command line `args` (args[0] being the program path), writing the
/// report to file descriptor `report_fd`; returns the exit status, 0 or 101. Never exits,
/// except when --fail-fast stops the run while other checks still run: the process then ends
/// with 101 at once, since a check's thread cannot be stopped.
[[nodiscard]] int run_checks(std::span<const std::string> args,
                             std::span<const CheckDescriptor> checks, int report_fd);

}  // namespace qel_harness
