// The C++ figure beside python_bench.py's qel.run: the best of N runs
// (`run_application`, open to invoke) of one call of a package file on a new
// simulated device whose handler echoes the call, over buffers touched
// before; in seconds, on one line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <qel_driver/host_transfer.hpp>
#include <qel_driver/run.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>
#include <qel_simdevice/simulated_device.hpp>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: run_bench PACKAGE CALL REPEATS\n");
    return 2;
  }
  const auto app = qel_package::Application::read(std::filesystem::path(argv[1]));
  if (!app) {
    std::fprintf(stderr, "run_bench: %s\n", app.error().message().c_str());
    return 1;
  }
  const std::string name = argv[2];
  const int repeats = std::atoi(argv[3]);
  const qel_package::HostCall* call = nullptr;
  for (const auto& candidate : app->host_exchange.calls) {
    if (candidate.name == name) call = &candidate;
  }
  if (call == nullptr) {
    std::fprintf(stderr, "run_bench: no call %s\n", name.c_str());
    return 1;
  }
  const auto sizes = qel_driver::call_buffer_sizes(*call);
  if (!sizes) {
    std::fprintf(stderr, "run_bench: %s\n", sizes.error().message().c_str());
    return 1;
  }
  std::vector<std::uint8_t> inputs(sizes->input_bytes);
  for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i] = static_cast<std::uint8_t>(i * 131);
  std::vector<std::uint8_t> outputs(sizes->output_bytes, 1);
  qel_driver::RunRequest request;
  request.call = name;
  request.inputs = inputs;
  request.outputs = outputs;
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    qel_simdevice::SimulatedDevice device(1, 4096);
    device.set_startup_mark(app->host_exchange.startup_mark);
    device.set_handler(call->command, qel_simdevice::echo_handler(*call));
    const auto start = std::chrono::steady_clock::now();
    const auto report = qel_driver::run_application(device, *app, request);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!report) {
      std::fprintf(stderr, "run_bench: %s\n", report.error().message().c_str());
      return 1;
    }
    best = seconds < best ? seconds : best;
  }
  if (outputs != inputs) {
    std::fprintf(stderr, "run_bench: the output is not the echoed input\n");
    return 1;
  }
  std::printf("%.9f\n", best);
  return 0;
}
