// Package file figures, each timed in the same iterations as the limit it
// is measured against, so that the ratio holds on a noisy machine:
//   write + read of 64 MiB of incompressible blobs  vs  memcpy + SHA-256 of 64 MiB   (allowed: 2x)
//                                                   and two copies into fresh pages + SHA-256
//                                                       (allowed: 1.1x), one thread and the default
//   write and read of 64 blobs of 16 MiB on 2, 4, 8 threads  vs  one thread (goal at 8: 5x)
//   add_blobs of 64 blobs of 4 MiB                  vs  add_blob one by one
//   write + read of 64 MiB of compressible blobs: compression ratio and MB/s
//   decoding of a 64 MiB zstd blob                 vs  ZSTD_decompress into a preallocated
//                                                       buffer (allowed: 1.1x)
//   read of a package with 10^6 host slices         vs  the same list read with the
//                                                       generated accessors into a vector (allowed:
//                                                       3x; with the default options, which verify
//                                                       the digest and validate, the limit adds a
//                                                       SHA-256 of as many bytes: allowed 1.3x)
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <capnp/serialize.h>
#include <openssl/evp.h>

#include <qel_package/schema/application.capnp.h>
#include <zstd.h>
#include <qel_package/package_file.hpp>

#include <qel_internal/huge_pages.hpp>

#include "detail/parallel.hpp"
#include "files/detail/blob_codec.hpp"

#include "ratio.hpp"

namespace {

using qel_bench::Clock;
using qel_bench::report_ratio;
using qel_bench::seconds;
using qel_package::Application;

constexpr std::int64_t BLOB_BYTES = 64 << 20;
constexpr std::size_t BLOB_COUNT = 16;
constexpr auto BLOB_SIZE = static_cast<std::size_t>(BLOB_BYTES) / BLOB_COUNT;
constexpr std::int64_t HOST_SLICES = 1'000'000;

// A xorshift generator, so that the data is the same in every run.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15u + 1) {}
  std::uint8_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint8_t>(state_ >> 56);
  }

 private:
  std::uint64_t state_;
};

// Bytes that no compressor can shrink.
std::vector<std::uint8_t> incompressible(std::size_t count, std::uint64_t seed) {
  Noise noise(seed);
  std::vector<std::uint8_t> out(count);
  for (auto& byte : out) byte = noise.next();
  return out;
}

// Bytes that compress as tile code does: 8-byte instructions drawn from 32
// opcodes with 6 fixed bytes each and a small random operand.
std::vector<std::uint8_t> instruction_stream(std::size_t count, std::uint64_t seed) {
  Noise noise(seed);
  std::uint8_t opcodes[32][6];
  for (auto& opcode : opcodes) {
    for (auto& byte : opcode) byte = noise.next();
  }
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i + 8 <= count; i += 8) {
    std::memcpy(&out[i], opcodes[noise.next() % 32], 6);
    out[i + 6] = noise.next() % 16;
  }
  return out;
}

// An application whose only content is 64 MiB of blobs, with the one host
// page that `validate` asks for.
Application blob_application(bool compressible) {
  Application app;
  for (std::size_t i = 0; i < BLOB_COUNT; ++i) {
    app.add_blob(compressible ? instruction_stream(BLOB_SIZE, i) : incompressible(BLOB_SIZE, i));
  }
  app.host_exchange.pages = {qel_package::HostPage{.index = 0, .size = 64}};
  return app;
}

qel_package::Digest raw_sha256(std::span<const std::uint8_t> data) {
  qel_package::Digest digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// The API's floor for write + read: the message and each read blob are new
// memory, so two copies into fresh (huge) pages, plus one SHA-256 pass.
void copy_floor(const std::vector<std::uint8_t>& source) {
  const auto message = std::make_unique_for_overwrite<std::uint8_t[]>(source.size());
  qel_internal::advise_huge_pages(message.get(), source.size());
  std::memcpy(message.get(), source.data(), source.size());
  for (std::size_t i = 0; i < BLOB_COUNT; ++i) {
    std::vector<std::uint8_t> blob;
    qel_internal::reserve_huge(blob, BLOB_SIZE);
    blob.assign(message.get() + i * BLOB_SIZE, message.get() + (i + 1) * BLOB_SIZE);
    benchmark::DoNotOptimize(blob.data());
  }
  benchmark::DoNotOptimize(raw_sha256({message.get(), source.size()}));
  benchmark::ClobberMemory();
}

// Argument: the threads of `write` and `read` (0: the default). `ratio` is
// against memcpy + SHA-256 (allowed 2x), `ratio_floor` against `copy_floor`
// (allowed 1.1x); one thread also hashes every blob once more on writing,
// to verify its digest (`digest_check_ms`, SHA-256 of the blobs).
void BM_write_read_incompressible_blobs(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const Application app = blob_application(false);
  const std::vector<std::uint8_t> source = incompressible(BLOB_SIZE * BLOB_COUNT, 99);
  std::vector<std::uint8_t> copy(source.size());
  Clock::duration project{}, limit{}, floor{}, digest_check{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto written = app.write(qel_package::WriteOptions{.threads = threads});
    auto read = Application::read(*written, qel_package::ReadOptions{.threads = threads});
    benchmark::DoNotOptimize(read->blobs.data());
    const auto middle = Clock::now();
    state.PauseTiming();
    const auto limit_start = Clock::now();
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(raw_sha256(copy));
    benchmark::ClobberMemory();
    const auto floor_start = Clock::now();
    copy_floor(source);
    const auto check_start = Clock::now();
    for (const auto& blob : app.blobs) benchmark::DoNotOptimize(raw_sha256(blob.bytes));
    const auto check_end = Clock::now();
    limit += floor_start - limit_start;
    floor += check_start - floor_start;
    digest_check += check_end - check_start;
    state.ResumeTiming();
    project += middle - start;
    if (!read) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * BLOB_BYTES);
  report_ratio(state, project, limit, 2.0);
  const auto per_iteration = [&](Clock::duration d) {
    return seconds(d) * 1e3 / static_cast<double>(state.iterations());
  };
  state.counters["floor_ms"] = per_iteration(floor);
  state.counters["ratio_floor"] = seconds(project) / seconds(floor);
  state.counters["allowed_floor"] = 1.1;
  state.counters["digest_check_ms"] = per_iteration(digest_check);
  state.counters["threads"] = qel_package::detail::resolve_threads(threads);
}
BENCHMARK(BM_write_read_incompressible_blobs)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// Thread scaling on 64 blobs of 16 MiB: each iteration writes and reads
// with one thread and with `state.range(0)` threads, in alternating order;
// `write_speedup` and `read_speedup` are one thread's time over theirs
// (goal with 8 threads: 5x each). The blobs compress as tile code does.
void BM_thread_scaling(benchmark::State& state) {
  constexpr std::size_t COUNT = 64, SIZE = std::size_t{16} << 20;
  const auto threads = static_cast<unsigned>(state.range(0));
  Application app;
  {
    std::vector<std::vector<std::uint8_t>> contents;
    for (std::size_t i = 0; i < COUNT; ++i) contents.push_back(instruction_stream(SIZE, i));
    app.add_blobs(std::move(contents));
  }
  app.host_exchange.pages = {qel_package::HostPage{.index = 0, .size = 64}};
  // A first round unmeasured: on a virtual machine, memory the process
  // touches for the first time costs several times what reused memory does.
  for (const unsigned count : {1u, threads}) {
    auto written = app.write(qel_package::WriteOptions{.threads = count});
    benchmark::DoNotOptimize(
        Application::read(*written, qel_package::ReadOptions{.threads = count}));
  }
  Clock::duration write_one{}, write_many{}, read_one{}, read_many{};
  bool one_first = true;
  for (auto _ : state) {
    // Alternated: the first run of an iteration finds no freed pages of the
    // size it needs, and pays for making them.
    const unsigned order[2] = {one_first ? 1u : threads, one_first ? threads : 1u};
    one_first = !one_first;
    for (const unsigned count : order) {
      const auto start = Clock::now();
      auto written = app.write(qel_package::WriteOptions{.threads = count});
      const auto middle = Clock::now();
      auto read = Application::read(*written, qel_package::ReadOptions{.threads = count});
      const auto end = Clock::now();
      benchmark::DoNotOptimize(read->blobs.data());
      (count == 1 ? write_one : write_many) += middle - start;
      (count == 1 ? read_one : read_many) += end - middle;
      if (!read) state.SkipWithError("read failed");
    }
  }
  const auto per_iteration = [&](Clock::duration d) {
    return seconds(d) * 1e3 / static_cast<double>(state.iterations());
  };
  state.counters["threads"] = threads;
  state.counters["write_1_ms"] = per_iteration(write_one);
  state.counters["write_n_ms"] = per_iteration(write_many);
  state.counters["read_1_ms"] = per_iteration(read_one);
  state.counters["read_n_ms"] = per_iteration(read_many);
  state.counters["write_speedup"] = seconds(write_one) / seconds(write_many);
  state.counters["read_speedup"] = seconds(read_one) / seconds(read_many);
}
BENCHMARK(BM_thread_scaling)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// `add_blobs` on 64 blobs of 4 MiB against `add_blob` one by one, in the
// same iterations: `speedup` is the one-by-one time over the batch's.
void BM_add_blobs(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t i = 0; i < 64; ++i) contents.push_back(incompressible(4 << 20, i));
  Clock::duration batch{}, single{};
  for (auto _ : state) {
    state.PauseTiming();
    auto copies = contents;
    auto more = contents;
    state.ResumeTiming();
    const auto start = Clock::now();
    Application a;
    benchmark::DoNotOptimize(a.add_blobs(std::move(copies)));
    const auto middle = Clock::now();
    Application b;
    for (auto& content : more) benchmark::DoNotOptimize(b.add_blob(std::move(content)));
    const auto end = Clock::now();
    batch += middle - start;
    single += end - middle;
  }
  state.counters["threads"] = qel_package::detail::resolve_threads(0);
  state.counters["speedup"] = seconds(single) / seconds(batch);
}
BENCHMARK(BM_add_blobs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_write_read_compressible_blobs(benchmark::State& state) {
  const Application app = blob_application(true);
  std::size_t stored = 0;
  for (auto _ : state) {
    auto written = app.write();
    auto read = Application::read(*written);
    benchmark::DoNotOptimize(read->blobs.data());
    stored = written->size();
    if (!read) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * BLOB_BYTES);
  state.counters["compression_ratio"] =
      static_cast<double>(BLOB_BYTES) / static_cast<double>(stored);
}
BENCHMARK(BM_write_read_compressible_blobs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// A package with one host call of 10^6 input slices, stored without the
// package digest so that the figure is the reading itself: framing, the
// traversal and the mapping into records.
std::vector<std::uint8_t> host_slice_package(bool with_digest) {
  Application app;
  app.host_exchange.pages = {qel_package::HostPage{.index = 0, .size = std::uint64_t{1} << 40}};
  qel_package::HostCall call{.name = "bench",
                             .command = 1,
                             .phases = 1,
                             .inputs = {},
                             .outputs = {},
                             .invocations = 1,
                             .input_batch_ends = {},
                             .output_batch_ends = {}};
  call.inputs.reserve(static_cast<std::size_t>(HOST_SLICES));
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(HOST_SLICES); ++i) {
    call.inputs.push_back({.page = 0, .page_offset = i * 64, .file_offset = i * 64, .size = 64});
  }
  app.host_exchange.calls.push_back(std::move(call));
  std::vector<std::uint8_t> package = *app.write();
  if (!with_digest) {
    // Null the digest pointer, the last of the root's pointers.
    capnp::FlatArrayMessageReader reader(
        kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(package.data()),
                                        package.size() / sizeof(capnp::word)));
    const capnp::AnyStruct::Reader root(reader.getRoot<qel_package::schema::Application>());
    const auto* digest_pointer = root.getDataSection().end() + 10 * sizeof(capnp::word);
    std::memset(package.data() + (digest_pointer - package.data()), 0, sizeof(capnp::word));
  }
  return package;
}

std::vector<qel_package::HostSlice> read_with_accessors(std::span<const std::uint8_t> package) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = package.size();
  capnp::FlatArrayMessageReader reader(
      kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(package.data()),
                                      package.size() / sizeof(capnp::word)),
      options);
  const auto inputs = reader.getRoot<qel_package::schema::Application>()
                          .getHostExchange()
                          .getCalls()[0]
                          .getInputs();
  std::vector<qel_package::HostSlice> slices;
  slices.reserve(inputs.size());
  for (const auto slice : inputs) {
    slices.push_back({.page = slice.getPage(),
                      .page_offset = slice.getPageOffset(),
                      .file_offset = slice.getFileOffset(),
                      .size = slice.getSize()});
  }
  return slices;
}

// The limit also hashes `hashed_bytes`, what verifying the package digest must hash.
void read_host_slices(benchmark::State& state, bool with_digest, qel_package::ReadOptions options,
                      std::size_t hashed_bytes, double allowed) {
  const std::vector<std::uint8_t> package = host_slice_package(with_digest);
  const std::vector<std::uint8_t> hashed(hashed_bytes, 0x5a);
  Clock::duration project{}, limit{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto read = Application::read(package, options);
    benchmark::DoNotOptimize(read->host_exchange.calls.data());
    const auto middle = Clock::now();
    state.PauseTiming();
    const auto limit_start = Clock::now();
    auto plain = read_with_accessors(package);
    benchmark::DoNotOptimize(plain.data());
    if (hashed_bytes != 0) benchmark::DoNotOptimize(raw_sha256(hashed));
    limit += Clock::now() - limit_start;
    state.ResumeTiming();
    project += middle - start;
    if (!read || read->host_exchange.calls[0].inputs != plain) state.SkipWithError("reads differ");
  }
  state.SetItemsProcessed(state.iterations() * HOST_SLICES);
  report_ratio(state, project, limit, allowed);
}

// The reading itself: no package digest to verify, no package checks.
void BM_read_host_slices(benchmark::State& state) {
  read_host_slices(state, false,
                   qel_package::ReadOptions{.validate = false, .allow_missing_digest = true}, 0,
                   3.0);
}
BENCHMARK(BM_read_host_slices)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the default options and the digest our writer stores: adds
// `validate` and the SHA-256 of the digest encoding, 32 bytes per slice,
// which the limit hashes too.
void BM_read_host_slices_verified(benchmark::State& state) {
  read_host_slices(state, true, qel_package::ReadOptions{},
                   static_cast<std::size_t>(HOST_SLICES) * 32, 1.3);
}
BENCHMARK(BM_read_host_slices_verified)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding one 64 MiB compressible zstd blob into fresh memory, as the
// reader does, against ZSTD_decompress into a buffer allocated and touched
// before the timing (allowed: 1.1x). `ratio_fresh` compares it with
// ZSTD_decompress into a fresh huge-page buffer: the same page faults.
void BM_decode_zstd_blob(benchmark::State& state) {
  const std::vector<std::uint8_t> content = instruction_stream(BLOB_BYTES, 7);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(content.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(),
                             qel_package::DEFAULT_ZSTD_LEVEL));
  std::vector<std::uint8_t> preallocated(content.size(), 1);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  qel_package::detail::BlobDecoder decoder;
  Clock::duration project{}, limit{}, fresh{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto decoded = decoder.decompress(frame, content.size());
    benchmark::DoNotOptimize(decoded->data());
    const auto middle = Clock::now();
    state.PauseTiming();
    const auto limit_start = Clock::now();
    const std::size_t size = ZSTD_decompressDCtx(context, preallocated.data(), preallocated.size(),
                                                 frame.data(), frame.size());
    benchmark::ClobberMemory();
    const auto fresh_start = Clock::now();
    {
      // Not initialized: untouched, as a fresh allocation is.
      const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(content.size());
      qel_internal::advise_huge_pages(buffer.get(), content.size());
      benchmark::DoNotOptimize(
          ZSTD_decompressDCtx(context, buffer.get(), content.size(), frame.data(), frame.size()));
      benchmark::ClobberMemory();
    }
    const auto fresh_end = Clock::now();
    state.ResumeTiming();
    project += middle - start;
    limit += fresh_start - limit_start;
    fresh += fresh_end - fresh_start;
    if (!decoded || *decoded != content || size != content.size()) {
      state.SkipWithError("decoding failed");
    }
  }
  ZSTD_freeDCtx(context);
  state.SetBytesProcessed(state.iterations() * BLOB_BYTES);
  report_ratio(state, project, limit, 1.1);
  state.counters["ratio_fresh"] = seconds(project) / seconds(fresh);
}
BENCHMARK(BM_decode_zstd_blob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
