// The runner's own cost per check, beside the floor it cannot go below: creating and joining
// one thread with the same stack size, since every check runs on a thread of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include <qel_harness/check.hpp>
#include <qel_harness/runtime.hpp>

namespace {

// Enough checks that start-up and the summary vanish in the per-check figure.
constexpr std::size_t CHECK_COUNT = 10000;
// The runner's default check-thread stack.
constexpr std::size_t STACK_SIZE = 2097152;

qel_harness::CheckResult trivial_check() { return {}; }

// A table of CHECK_COUNT trivial checks with distinct names.
class Table {
 public:
  Table() {
    names_.reserve(CHECK_COUNT);
    for (std::size_t i = 0; i < CHECK_COUNT; ++i)
      names_.push_back("bench::check_" + std::to_string(i));
    for (const auto& name : names_) {
      qel_harness::CheckDescriptor desc;
      desc.name = name;
      desc.source_path = "bench/harness_bench.cpp";
      desc.run = &trivial_check;
      checks_.push_back(desc);
    }
  }
  [[nodiscard]] std::span<const qel_harness::CheckDescriptor> checks() const { return checks_; }

 private:
  std::vector<std::string> names_;
  std::vector<qel_harness::CheckDescriptor> checks_;
};

void run_table(benchmark::State& state, std::vector<std::string> args) {
  static const Table table;
  const int report = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    const int status = qel_harness::run_checks(args, table.checks(), report);
    if (status != 0) state.SkipWithError("the run failed");
    benchmark::DoNotOptimize(status);
  }
  ::close(report);
  state.counters["per_check"] = benchmark::Counter(
      static_cast<double>(CHECK_COUNT),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RunDefaultThreads(benchmark::State& state) { run_table(state, {"harness_bench"}); }
void BM_RunOneThread(benchmark::State& state) {
  run_table(state, {"harness_bench", "--test-threads", "1"});
}

void* empty_thread(void*) { return nullptr; }

// The floor: one bare thread with the same stack, created and joined.
void BM_BareThreadCreateJoin(benchmark::State& state) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STACK_SIZE);
  for (auto _ : state) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, &empty_thread, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
  state.counters["per_check"] = benchmark::Counter(
      1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_BareThreadCreateJoin)->UseRealTime();
BENCHMARK(BM_RunOneThread)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunDefaultThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
