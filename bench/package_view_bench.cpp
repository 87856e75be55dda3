// Reading a package file in place, each figure beside its limit in the same
// iterations (the file is in the page cache for both):
//   PackageView of 64 MiB of raw incompressible blobs, every digest verified,
//     1 thread            vs  one SHA-256 pass over the same bytes  (1.1x)
//     8 threads           vs  the same one-thread SHA-256 pass      (0.25x)
//   Application::read of the file (1 thread)
//                         vs  memcpy + SHA-256 of the same bytes    (1.5x)
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <qel_package/package_file.hpp>
#include <qel_package/package_view.hpp>
#include <qel_package/records.hpp>

#include "ratio.hpp"

namespace {

using qel_bench::Clock;
using qel_bench::report_ratio;
using qel_package::Application;

constexpr std::size_t BLOB_COUNT = 16;
constexpr std::size_t BLOB_SIZE = std::size_t{4} << 20;  // 16 x 4 MiB = 64 MiB
constexpr std::int64_t BLOB_BYTES = static_cast<std::int64_t>(BLOB_COUNT * BLOB_SIZE);

// Bytes that no compressor can shrink (splitmix64).
std::vector<std::uint8_t> incompressible(std::size_t count, std::uint64_t seed) {
  std::vector<std::uint8_t> out(count);
  std::uint64_t state = seed * 0x9e3779b97f4a7c15u + 1;
  for (std::size_t i = 0; i + 8 <= count; i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    std::memcpy(&out[i], &z, 8);
  }
  return out;
}

void raw_sha256(std::span<const std::uint8_t> data) {
  std::uint8_t digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(digest);
}

/// The package file of the figures, in a directory removed at the end.
struct PackageFile {
  std::filesystem::path directory;
  std::filesystem::path path;
  std::vector<std::uint8_t> contents;  // the blobs' bytes one after another
  bool ok = false;

  PackageFile() {
    std::string name = (std::filesystem::temp_directory_path() / "qel-view-bench-XXXXXX").string();
    directory = ::mkdtemp(name.data());
    path = directory / "blobs.qel";
    Application app;
    for (std::size_t i = 0; i < BLOB_COUNT; ++i) {
      auto blob = incompressible(BLOB_SIZE, i);
      contents.insert(contents.end(), blob.begin(), blob.end());
      app.add_blob(std::move(blob));
    }
    app.host_exchange.pages = {qel_package::HostPage{.index = 0, .size = 64}};
    ok = app.write(path, qel_package::WriteOptions{.compress = false}).has_value();
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile() { std::filesystem::remove_all(directory); }
};

// Times `project` and `limit` once per iteration each, taking turns at going first.
template <typename Project, typename Limit>
void compare(benchmark::State& state, Project project, Limit limit, double allowed) {
  Clock::duration project_time{}, limit_time{};
  bool project_first = true;
  const auto timed = [](auto& run, Clock::duration& sum) {
    const auto start = Clock::now();
    const bool ok = run();
    sum += Clock::now() - start;
    return ok;
  };
  for (auto _ : state) {
    const bool ok = project_first ? timed(project, project_time) && timed(limit, limit_time)
                                  : timed(limit, limit_time) && timed(project, project_time);
    project_first = !project_first;
    if (!ok) state.SkipWithError("a run failed");
  }
  report_ratio(state, project_time, limit_time, allowed);
  state.SetBytesProcessed(state.iterations() * BLOB_BYTES);
}

// Argument: the view's threads. The limit is one SHA-256 pass on one thread.
void BM_view_raw_blobs(benchmark::State& state) {
  const PackageFile file;
  if (!file.ok) return state.SkipWithError("cannot write the package");
  const auto threads = static_cast<unsigned>(state.range(0));
  compare(
      state,
      [&] {
        auto view = qel_package::PackageView::open(
            file.path, qel_package::ViewOptions{.read = {.threads = threads}});
        if (!view) return false;
        std::vector<std::uint8_t> buffer;
        for (std::size_t i = 0; i < view->blob_count(); ++i) {
          auto blob = view->blob(i, buffer);
          if (!blob) return false;
          benchmark::DoNotOptimize(blob->data());
        }
        return true;
      },
      [&] {
        raw_sha256(file.contents);
        return true;
      },
      threads == 1 ? 1.1 : 0.25);
}
BENCHMARK(BM_view_raw_blobs)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// `Application::read` of the file on one thread, whose blobs own their
// bytes, beside one memcpy (into memory reused from run to run) and one
// SHA-256 pass.
void BM_read_file_raw_blobs(benchmark::State& state) {
  const PackageFile file;
  if (!file.ok) return state.SkipWithError("cannot write the package");
  std::vector<std::uint8_t> copy(file.contents.size());
  compare(
      state,
      [&] {
        auto app = Application::read(file.path, qel_package::ReadOptions{.threads = 1});
        benchmark::DoNotOptimize(app);
        return app.has_value();
      },
      [&] {
        std::memcpy(copy.data(), file.contents.data(), copy.size());
        raw_sha256(copy);
        benchmark::ClobberMemory();
        return true;
      },
      1.5);
}
BENCHMARK(BM_read_file_raw_blobs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
