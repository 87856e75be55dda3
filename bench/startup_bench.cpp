// The whole-process time of qel-selfcheck beside the floor of a minimal program that does the
// same job (minimal_check_program.cpp): start, four checks on threads, the report, exit. The
// programs run alternately, one after the other in every iteration, so that a change of
// machine load hits them alike. Counters: each one's mean time, `ratio` against the minimal
// program (goal: 1.0), and `ratio_cxx` against the same minimal program with the C++ runtime
// loaded, which every C++ program pays for: what is left above it is the runner's own work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace {

// Runs `path` with its output to /dev/null and waits for it; the seconds it took, or a
// negative value when it could not be run or did not exit 0.
double run_process(const char* path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>(path), nullptr};
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int err = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void BM_SelfcheckBesideMinimalProgram(benchmark::State& state) {
  double selfcheck = 0;
  double minimal = 0;
  double minimal_cxx = 0;
  for (auto _ : state) {
    const double a = run_process(QEL_SELFCHECK_PATH);
    const double b = run_process(QEL_MINIMAL_PROGRAM_PATH);
    const double c = run_process(QEL_MINIMAL_CXX_PROGRAM_PATH);
    if (a < 0 || b < 0 || c < 0) {
      state.SkipWithError("a program could not be run or failed");
      break;
    }
    selfcheck += a;
    minimal += b;
    minimal_cxx += c;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["selfcheck_us"] = selfcheck / n * 1e6;
  state.counters["minimal_us"] = minimal / n * 1e6;
  state.counters["minimal_cxx_us"] = minimal_cxx / n * 1e6;
  state.counters["ratio"] = minimal > 0 ? selfcheck / minimal : 0;
  state.counters["ratio_cxx"] = minimal_cxx > 0 ? selfcheck / minimal_cxx : 0;
}

}  // namespace

BENCHMARK(BM_SelfcheckBesideMinimalProgram)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
