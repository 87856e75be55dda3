// The socket transport's figures, each timed in the same iterations as the
// limit it is held to:
//   a doorbell of an empty command over the socket  vs  a bare Unix-socket ping-pong (3x)
//   loading 1,000 tiles of 256 KiB through the socket  vs  the same load in process (1.5x)
//   a host call moving 1 GiB in 4 KiB slices through memfd pages  vs  in process (1.2x)
// The device server is a qel-simdevd started on a socket in a scratch
// directory and stopped by its process id.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <qel_driver/device.hpp>
#include <qel_driver/host_session.hpp>
#include <qel_driver/loader.hpp>
#include <qel_remote/remote_device.hpp>
#include <qel_simdevice/simulated_device.hpp>

#include "device_workloads.hpp"

#include "ratio.hpp"
#include "server_process.hpp"

namespace {

using namespace qel_bench;  // Clock, and the shared workloads and their sizes

qel_driver::Deadline far() { return Clock::now() + std::chrono::hours(1); }

/// A server of one device of `tiles` tiles of `memory` bytes, and the device.
struct Remote {
  qel_remote_test::ScratchDir scratch;
  qel_remote_test::ServerProcess server;
  std::unique_ptr<qel_remote::RemoteDevice> device;

  Remote(std::uint32_t tiles, std::size_t memory)
      : server(scratch.path() / "bench.sock",
               {"--tiles", std::to_string(tiles), "--memory", std::to_string(memory)},
               scratch.path() / "server.log") {
    if (!server.ready()) return;
    auto connected = qel_remote::RemoteDevice::connect(server.socket(), 0);
    if (connected) device = std::move(*connected);
  }
};

// An empty command: a call without slices, so the echo handler moves nothing.
void BM_doorbell_round_trip_vs_socket_ping_pong(benchmark::State& state) {
  Remote remote(1, 4 * KIB);
  if (!remote.device) return state.SkipWithError("no device server");
  auto& device = *remote.device;
  qel_package::HostExchange exchange;
  exchange.startup_mark = 1;
  exchange.calls.push_back({.name = "empty",
                            .command = 5,
                            .phases = 1,
                            .inputs = {},
                            .outputs = {},
                            .invocations = 1,
                            .input_batch_ends = {},
                            .output_batch_ends = {}});
  auto page = device.allocate_host_memory(64).value();
  const qel_driver::HostPageView view{.index = 0, .bytes = {page.get(), 64}, .owner = page};
  auto opened = qel_driver::Device::open(device).value();
  const auto app = [] {
    qel_package::Application a;
    const std::size_t blob = a.add_blob(patterned(64));
    a.tiles.push_back({.physical_tile = 0,
                       .entry_point = 0,
                       .command_address = 0,
                       .diagnostic_address = 0,
                       .segments = {{.address = 0,
                                     .memory_size = 64,
                                     .blob = blob,
                                     .blob_offset = 0,
                                     .file_size = 64,
                                     .flags = 0}}});
    return a;
  }();
  if (!device.set_programs(exchange) || !qel_driver::Loader::load(opened, app) ||
      !device.expose_pages({&view, 1}, far()) || !device.start(1) ||
      !device.set_command_location(0, 0)) {
    return state.SkipWithError("device set-up failed");
  }
  page.get()[0] = 5;

  // The limit: one byte there and back over a socket pair, echoed by a thread.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return state.SkipWithError("socketpair failed");
  }
  std::jthread echo([fd = pair[1]] {
    char byte = 0;
    while (::read(fd, &byte, 1) == 1 && byte != 0) {
      if (::write(fd, &byte, 1) != 1) break;
    }
  });
  Clock::duration project{};
  Clock::duration limit{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!device.ring_doorbell(far())) state.SkipWithError("doorbell failed");
    const auto t1 = Clock::now();
    char byte = 1;
    if (::write(pair[0], &byte, 1) != 1 || ::read(pair[0], &byte, 1) != 1) {
      state.SkipWithError("ping-pong failed");
    }
    const auto t2 = Clock::now();
    project += t1 - t0;
    state.SetIterationTime(qel_bench::seconds(t1 - t0));
    limit += t2 - t1;
  }
  const char stop = 0;
  (void)::write(pair[0], &stop, 1);
  echo.join();
  ::close(pair[0]);
  ::close(pair[1]);
  qel_bench::report_ratio(state, project, limit, 3.0);
}

void BM_load_1000_tiles_socket_vs_in_process(benchmark::State& state) {
  const auto app = tiles_application();
  Remote remote(TILES, TILE_BYTES);
  if (!remote.device) return state.SkipWithError("no device server");
  qel_simdevice::SimulatedDevice local(TILES, TILE_BYTES);
  auto over_socket = qel_driver::Device::open(*remote.device).value();
  auto in_process = qel_driver::Device::open(local).value();
  // Both devices take their tile memory from the system on their first load;
  // the loads timed are those that follow, on memory in place.
  if (!qel_driver::Loader::load(over_socket, app, far()) ||
      !qel_driver::Loader::load(in_process, app, far())) {
    return state.SkipWithError("first load failed");
  }
  Clock::duration project{};
  Clock::duration limit{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!qel_driver::Loader::load(over_socket, app, far())) state.SkipWithError("load failed");
    const auto t1 = Clock::now();
    if (!qel_driver::Loader::load(in_process, app, far())) state.SkipWithError("load failed");
    const auto t2 = Clock::now();
    project += t1 - t0;
    state.SetIterationTime(qel_bench::seconds(t1 - t0));
    limit += t2 - t1;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TILES * TILE_BYTES));
  qel_bench::report_ratio(state, project, limit, 1.5);
}

// `call_application`'s call (1 GiB moved) through memfd pages beside in process.
void BM_host_call_1GiB_memfd_vs_in_process(benchmark::State& state) {
  const auto app = call_application();
  const auto& call = app.host_exchange.calls.front();
  Remote remote(1, 4 * KIB);
  if (!remote.device) return state.SkipWithError("no device server");
  // The server's handler serves the command without touching the slices, as
  // the in-process handler below does: only the data path counts.
  auto programs = app.host_exchange;
  programs.calls.front().inputs.clear();
  programs.calls.front().outputs.clear();
  if (!remote.device->set_programs(programs)) return state.SkipWithError("set_programs failed");
  qel_simdevice::SimulatedDevice local(1, 4 * KIB);
  local.set_startup_mark(1);
  local.set_handler(call.command, [](qel_simdevice::CommandContext&) {});

  auto over_socket = qel_driver::Device::open(*remote.device).value();
  auto in_process = qel_driver::Device::open(local).value();
  qel_driver::HostSession remote_session(over_socket, app.host_exchange);
  qel_driver::HostSession local_session(in_process, app.host_exchange);
  for (const auto& pair :
       {std::pair{&over_socket, &remote_session}, std::pair{&in_process, &local_session}}) {
    if (!qel_driver::Loader::load(*pair.first, app) || !pair.second->attach() ||
        !pair.second->start(app.entry_points.front()) || !pair.second->drive_handshake(far())) {
      return state.SkipWithError("session set-up failed");
    }
  }
  const auto inputs = patterned(MOVED / 2);
  std::vector<std::uint8_t> outputs(MOVED / 2);
  // One call each first, untimed: every page of both sessions is then in place.
  if (!remote_session.invoke_streaming_deferred(call, inputs, outputs, far()) ||
      !local_session.invoke_streaming_deferred(call, inputs, outputs, far())) {
    return state.SkipWithError("first call failed");
  }
  Clock::duration project{};
  Clock::duration limit{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!remote_session.invoke_streaming_deferred(call, inputs, outputs, far())) {
      state.SkipWithError("remote call failed");
    }
    const auto t1 = Clock::now();
    if (!local_session.invoke_streaming_deferred(call, inputs, outputs, far())) {
      state.SkipWithError("local call failed");
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(outputs.data());
    project += t1 - t0;
    state.SetIterationTime(qel_bench::seconds(t1 - t0));
    limit += t2 - t1;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(MOVED));
  qel_bench::report_ratio(state, project, limit, 1.2);
}

BENCHMARK(BM_doorbell_round_trip_vs_socket_ping_pong)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_load_1000_tiles_socket_vs_in_process)->UseManualTime()->Unit(benchmark::kMillisecond);
// A few iterations at least, so that one slow moment of a shared machine does not decide it.
BENCHMARK(BM_host_call_1GiB_memfd_vs_in_process)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
