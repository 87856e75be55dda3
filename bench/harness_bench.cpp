// The runner's own cost per check, beside the floors it cannot go below: creating and joining
// one thread with the same stack size, since every check runs on a thread of its own, and a
// bare thread-per-check program that runs the same table one check at a time and writes a
// result line per check and a summary. Compare BM_RunOneThread with BM_BareThreadPerCheck
// (goal: within 1.1x), both printed in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <span>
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

// One check of the bare program: the entry runs on its own thread, which returns its result.
void* run_bare_check(void* arg) {
  const auto* desc = static_cast<const qel_harness::CheckDescriptor*>(arg);
  return desc->run().has_value() ? nullptr : arg;
}

// The bare thread-per-check program: per check a thread with the same stack, joined at once,
// then its result line; the summary at the end. No capture, no judging, no formats. False
// when a thread could not be made.
bool run_bare(std::span<const qel_harness::CheckDescriptor> checks, int report,
              const pthread_attr_t& attr) {
  std::size_t passed = 0;
  for (const auto& desc : checks) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, &run_bare_check,
                       const_cast<qel_harness::CheckDescriptor*>(&desc)) != 0) {
      return false;
    }
    void* failed = nullptr;
    pthread_join(thread, &failed);
    if (failed == nullptr) ++passed;
    const std::string line = "test " + std::string(desc.name) + " ... ok\n";
    benchmark::DoNotOptimize(::write(report, line.data(), line.size()));
  }
  const std::string summary = "\ntest result: ok. " + std::to_string(passed) + " passed\n\n";
  benchmark::DoNotOptimize(::write(report, summary.data(), summary.size()));
  return true;
}

void BM_BareThreadPerCheck(benchmark::State& state) {
  static const Table table;
  const int report = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STACK_SIZE);
  for (auto _ : state) {
    if (!run_bare(table.checks(), report, attr)) state.SkipWithError("pthread_create failed");
  }
  pthread_attr_destroy(&attr);
  ::close(report);
  state.counters["per_check"] = benchmark::Counter(
      static_cast<double>(CHECK_COUNT),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The runner with one thread and the bare program, one after the other in every iteration, so
// that a change of machine load hits both alike: each one's time per check and the ratio
// (goal: 1.1 or less).
void BM_OneThreadBesideBare(benchmark::State& state) {
  static const Table table;
  const std::vector<std::string> args = {"harness_bench", "--test-threads", "1"};
  const int report = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STACK_SIZE);
  using Clock = std::chrono::steady_clock;
  Clock::duration runner{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int status = qel_harness::run_checks(args, table.checks(), report);
    const auto t1 = Clock::now();
    const bool made = run_bare(table.checks(), report, attr);
    const auto t2 = Clock::now();
    if (status != 0 || !made) state.SkipWithError("a run failed");
    runner += t1 - t0;
    bare += t2 - t1;
  }
  pthread_attr_destroy(&attr);
  ::close(report);
  const double checks = static_cast<double>(state.iterations()) * CHECK_COUNT;
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / checks;
  };
  state.counters["runner_us"] = us(runner);
  state.counters["bare_us"] = us(bare);
  state.counters["ratio"] = us(bare) > 0 ? us(runner) / us(bare) : 0;
}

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
BENCHMARK(BM_BareThreadPerCheck)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneThreadBesideBare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunOneThread)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunDefaultThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
