// Device figures on the simulated device, each beside the limit it is
// measured against:
//   Loader::load of 1,000 tiles of 256 KiB  vs  tile_image + frame_tile of the same tiles,
//     also in the same iterations on one thread, with the allocator as it starts and with it
//     keeping its memory (allowed: 1.5x)
//   a host call moving 1 GiB in 4 KiB slices  vs  memcpy of 1 GiB
// Both figures run with no event consumer, with the driver's log (no logger
// registered, as in most runs) and with a trace recorder: reporting events
// costs nothing measurable without a consumer.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <qel_driver/device.hpp>
#include <qel_driver/framing.hpp>
#include <qel_driver/host_session.hpp>
#include <qel_driver/loader.hpp>
#include <qel_driver/trace.hpp>
#include <qel_simdevice/simulated_device.hpp>

#include "device_workloads.hpp"

namespace {

using namespace qel_bench;  // the shared workloads and their sizes

/// Who receives the events, by the benchmark argument: 0 nobody, 1 the
/// driver's log (the default of a device), 2 a trace recorder.
qel_driver::EventSink* consumer(std::int64_t which, qel_driver::TraceRecorder& recorder) {
  if (which == 0) return nullptr;
  if (which == 1) return &qel_driver::log_events();
  return &recorder;
}

// The figure: validate, assemble, frame and send every tile; the simulator
// parses every packet and copies its payload into the tile's memory.
// Arguments: load threads (0: one per processor), event consumer (see `consumer`).
void BM_load_1000_tiles(benchmark::State& state) {
  const auto app = tiles_application();
  qel_simdevice::SimulatedDevice simulator(TILES, TILE_BYTES,
                                           static_cast<std::size_t>(state.range(0)));
  qel_driver::TraceRecorder recorder;
  auto device = qel_driver::Device::open(simulator, consumer(state.range(1), recorder));
  for (auto _ : state) {
    auto report = qel_driver::Loader::load(*device, app);
    if (!report) state.SkipWithError(report.error().debug().c_str());
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TILES * TILE_BYTES));
}

// The limit: assembling and framing the same tiles on one thread, no device.
void BM_load_limit_tile_image_frame_tile(benchmark::State& state) {
  const auto app = tiles_application();
  for (auto _ : state) {
    for (const auto& tile : app.tiles) {
      auto image = app.tile_image(tile.physical_tile);
      auto packets = qel_driver::frame_tile(tile.physical_tile, *image);
      benchmark::DoNotOptimize(packets->data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TILES * TILE_BYTES));
}

BENCHMARK(BM_load_1000_tiles)
    ->ArgNames({"threads", "events"})
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_load_limit_tile_image_frame_tile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The load on one thread beside its limit in the same iterations, the one
// going first alternating: Loader::load of the 1,000 tiles, and tile_image +
// frame_tile of the same tiles. The device is loaded once before timing, so
// that its tile memory is in place and the figure is the loader's, not the
// first touch of the simulator's memory. `device_ms`, in the same
// iterations, is the simulated device receiving the same packets framed
// beforehand (its checks and its copy into 256 MiB of tile memory, from
// buffers no longer in the caches): the device's part of a load, which the
// limit does not have.
void load_beside_limit(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto app = tiles_application();
  qel_simdevice::SimulatedDevice simulator(TILES, TILE_BYTES, 1);
  auto device = qel_driver::Device::open(simulator);
  if (!device || !qel_driver::Loader::load(*device, app)) {
    state.SkipWithError("the first load failed");
    return;
  }
  std::vector<std::vector<std::uint8_t>> framed;
  for (const auto& tile : app.tiles) {
    framed.push_back(
        *qel_driver::frame_tile(tile.physical_tile, *app.tile_image(tile.physical_tile)));
  }
  Clock::duration project{}, limit{}, receiving{};
  const auto receive = [&] {
    const auto start = Clock::now();
    for (std::uint32_t tile = 0; tile < TILES; ++tile) {
      if (!simulator.send_packets(tile, framed[tile], Clock::now() + std::chrono::hours(1))) {
        state.SkipWithError("the device refused its packets");
      }
    }
    receiving += Clock::now() - start;
  };
  const auto load = [&] {
    const auto start = Clock::now();
    auto report = qel_driver::Loader::load(*device, app);
    project += Clock::now() - start;
    if (!report) state.SkipWithError(report.error().debug().c_str());
  };
  const auto floor = [&] {
    const auto start = Clock::now();
    for (const auto& tile : app.tiles) {
      auto image = app.tile_image(tile.physical_tile);
      auto packets = qel_driver::frame_tile(tile.physical_tile, *image);
      benchmark::DoNotOptimize(packets->data());
    }
    benchmark::ClobberMemory();
    limit += Clock::now() - start;
  };
  bool load_first = true;
  for (auto _ : state) {
    if (load_first) {
      load();
      floor();
    } else {
      floor();
      load();
    }
    receive();
    load_first = !load_first;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["load_ms"] =
      std::chrono::duration<double, std::milli>(project).count() / iterations;
  state.counters["limit_ms"] =
      std::chrono::duration<double, std::milli>(limit).count() / iterations;
  state.counters["device_ms"] =
      std::chrono::duration<double, std::milli>(receiving).count() / iterations;
  state.counters["ratio"] =
      std::chrono::duration<double>(project) / std::chrono::duration<double>(limit);
}

// With the allocator as the process starts.
void BM_load_beside_limit_default_allocator(benchmark::State& state) { load_beside_limit(state); }

// With the allocator told to keep its memory, so that a freed buffer comes
// back from the heap, already touched (goal: 1.5x). The setting lasts for the
// rest of the process: this benchmark is registered last.
void BM_load_beside_limit_steady_allocator(benchmark::State& state) {
  constexpr int KEEP = 32 << 20;  // the largest mmap threshold malloc takes
  if (mallopt(M_MMAP_THRESHOLD, KEEP) == 0 || mallopt(M_TRIM_THRESHOLD, KEEP) == 0) {
    state.SkipWithError("mallopt refused");
    return;
  }
  load_beside_limit(state);
  state.counters["allowed"] = 1.5;
}

BENCHMARK(BM_load_beside_limit_default_allocator)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// The figure: the host side of `call_application`'s call, staging and copying back every
// slice; the device's handler does nothing, so only the data path counts.
// Argument: event consumer (see `consumer`).
void BM_host_call_1GiB_in_4KiB_slices(benchmark::State& state) {
  const auto app = call_application();
  const auto& call = app.host_exchange.calls.front();
  qel_simdevice::SimulatedDevice simulator(1, 4 * KIB);
  simulator.set_startup_mark(1);
  simulator.set_handler(call.command, [](qel_simdevice::CommandContext&) {});
  qel_driver::TraceRecorder recorder;
  auto device = qel_driver::Device::open(simulator, consumer(state.range(0), recorder));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  if (!qel_driver::Loader::load(*device, app)) state.SkipWithError("load failed");
  qel_driver::HostSession session(*device, app.host_exchange);
  if (!session.attach() || !session.start(app.entry_points.front()) ||
      !session.drive_handshake(deadline)) {
    state.SkipWithError("session failed");
  }
  const auto inputs = patterned(MOVED / 2);
  std::vector<std::uint8_t> outputs(MOVED / 2);
  for (auto _ : state) {
    auto report = session.invoke_streaming_deferred(call, inputs, outputs, deadline);
    if (!report) state.SkipWithError(report.error().debug().c_str());
    benchmark::DoNotOptimize(outputs.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(MOVED));
}

// The limit: one memcpy of 1 GiB between buffers that were touched before.
void BM_host_call_limit_memcpy_1GiB(benchmark::State& state) {
  const auto from = patterned(MOVED);
  std::vector<std::uint8_t> to(MOVED);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), MOVED);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(MOVED));
}

BENCHMARK(BM_host_call_1GiB_in_4KiB_slices)
    ->ArgName("events")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_host_call_limit_memcpy_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
// Last: it changes the allocator's settings for the whole process.
BENCHMARK(BM_load_beside_limit_steady_allocator)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
