// Driver core figures, each beside the limit it is measured against:
//   frame_tile            vs  a fresh buffer of the output's size plus one memcpy of the image
//   frame_tile of 1 KiB, 256 KiB and 64 MiB  vs  a fresh zero-filled buffer of the output's
//                             size (huge pages for 64 MiB, as the framer's) plus the payload
//                             copies into their packets, timed in the same iterations
//                             (allowed: 1.1x; run with --benchmark_repetitions and read the median)
//   host_call_reuses_storage  vs  sorting as many 64-bit integers
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <qel_driver/framing.hpp>
#include <qel_driver/host_transfer.hpp>
#include <qel_internal/huge_pages.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using qel_driver::FRAME_HEADER_SIZE;
using qel_driver::FRAME_PAYLOAD_SIZE;
using qel_driver::FRAME_SIZE;

std::vector<std::uint8_t> make_image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return image;
}

std::size_t framed_size(std::size_t image_size) {
  return (image_size + FRAME_PAYLOAD_SIZE - 1) / FRAME_PAYLOAD_SIZE * FRAME_SIZE;
}

void BM_frame_tile(benchmark::State& state) {
  const auto image = make_image(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto frames = qel_driver::frame_tile(17, image);
    benchmark::DoNotOptimize(frames->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The limit: what any framing must at least pay, a fresh buffer of the
// output's size (its page faults included) and one copy of the image.
void BM_frame_limit_alloc_memcpy(benchmark::State& state) {
  const auto image = make_image(static_cast<std::size_t>(state.range(0)));
  const std::size_t out_size = framed_size(image.size());
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[out_size]);
    std::memcpy(out.get(), image.data(), image.size());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The limit for every size: a fresh zero-filled buffer of the output's size
// (on huge pages where the framer advises them) and each packet's payload
// copied to its place. frame_tile and the limit alternate within each
// iteration, so both see the same machine; the frames are released inside
// the timed part, as the limit's buffer is. Small images repeat the pair
// many times per iteration, so that the clock's own cost vanishes.
void BM_frame_tile_vs_limit(benchmark::State& state) {
  const auto image = make_image(static_cast<std::size_t>(state.range(0)));
  const std::size_t out_size = framed_size(image.size());
  const std::size_t rounds = std::max<std::size_t>(1, (std::size_t{1} << 20) / out_size);
  Clock::duration project{}, limit{};
  const auto frame = [&] {
    const auto start = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
      auto frames = qel_driver::frame_tile(17, image);
      benchmark::DoNotOptimize(frames->data());
      benchmark::ClobberMemory();
    }
    project += Clock::now() - start;
  };
  const auto floor = [&] {
    const auto start = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
      const std::unique_ptr<std::uint8_t, decltype(&std::free)> out(
          static_cast<std::uint8_t*>(std::calloc(out_size, 1)), &std::free);
      qel_internal::advise_huge_pages(out.get(), out_size);
      for (std::size_t at = 0, k = 0; at < image.size(); at += FRAME_PAYLOAD_SIZE, ++k) {
        std::memcpy(out.get() + k * FRAME_SIZE + FRAME_HEADER_SIZE, image.data() + at,
                    std::min(FRAME_PAYLOAD_SIZE, image.size() - at));
      }
      benchmark::DoNotOptimize(out.get());
      benchmark::ClobberMemory();
    }
    limit += Clock::now() - start;
  };
  bool frame_first = true;
  for (auto _ : state) {
    if (frame_first) {
      frame();
      floor();
    } else {
      floor();
      frame();
    }
    frame_first = !frame_first;
  }
  const double frames = static_cast<double>(state.iterations()) * static_cast<double>(rounds);
  state.counters["frame_us"] = std::chrono::duration<double, std::micro>(project).count() / frames;
  state.counters["limit_us"] = std::chrono::duration<double, std::micro>(limit).count() / frames;
  state.counters["ratio"] =
      std::chrono::duration<double>(project) / std::chrono::duration<double>(limit);
  state.counters["allowed"] = 1.1;
}

constexpr std::int64_t KIB = 1024;
BENCHMARK(BM_frame_tile)->Arg(KIB)->Arg(256 * KIB)->Arg(64 * KIB * KIB);
BENCHMARK(BM_frame_limit_alloc_memcpy)->Arg(KIB)->Arg(256 * KIB)->Arg(64 * KIB * KIB);
BENCHMARK(BM_frame_tile_vs_limit)
    ->Arg(KIB)
    ->Arg(256 * KIB)
    ->Arg(64 * KIB * KIB)
    ->Unit(benchmark::kMillisecond);

// A call whose slices never overlap: the search has to look at all of them.
// Slices are spread over a few pages in shuffled order so that neither the
// pages nor the offsets arrive sorted.
qel_package::HostCall disjoint_call(std::size_t slices) {
  std::vector<qel_package::HostSlice> all;
  all.reserve(slices);
  constexpr std::uint32_t PAGES = 8;
  for (std::size_t i = 0; i < slices; ++i) {
    const auto page = static_cast<std::uint32_t>(i % PAGES);
    all.push_back({.page = page, .page_offset = (i / PAGES) * 64, .file_offset = 0, .size = 64});
  }
  std::shuffle(all.begin(), all.end(), std::mt19937_64(42));
  qel_package::HostCall call{.name = "bench",
                             .command = 0,
                             .phases = 0,
                             .inputs = {},
                             .outputs = {},
                             .invocations = 1,
                             .input_batch_ends = {},
                             .output_batch_ends = {}};
  const auto half = all.begin() + static_cast<std::ptrdiff_t>(slices / 2);
  call.inputs.assign(all.begin(), half);
  call.outputs.assign(half, all.end());
  return call;
}

void BM_host_call_reuses_storage(benchmark::State& state) {
  const auto call = disjoint_call(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const bool reused = qel_driver::host_call_reuses_storage(call);
    if (reused) state.SkipWithError("disjoint slices reported as reused");
    benchmark::DoNotOptimize(reused);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The limit: sorting as many random 64-bit integers, copy included.
void BM_sort_u64_limit(benchmark::State& state) {
  std::vector<std::uint64_t> values(static_cast<std::size_t>(state.range(0)));
  std::mt19937_64 rng(7);
  for (auto& v : values) v = rng();
  for (auto _ : state) {
    std::vector<std::uint64_t> copy = values;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_host_call_reuses_storage)->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_sort_u64_limit)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
