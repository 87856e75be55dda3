// The C++ figure beside python_bench.py's qel.run: the best of N runs
// (`run_application`, open to invoke) of one call of a package file on a new
// simulated device whose handler echoes the call, over buffers touched
// before and made as NumPy makes large arrays (hugepages asked for); in
// seconds, on one line.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <qel_driver/host_transfer.hpp>
#include <qel_driver/run.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>
#include <qel_simdevice/simulated_device.hpp>

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

struct Free {
  void operator()(std::uint8_t* data) const noexcept { std::free(data); }
};

// `size` bytes aligned to huge pages, which the kernel is asked to back them with.
std::unique_ptr<std::uint8_t[], Free> huge_buffer(std::size_t size) {
  const std::size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(HUGE_PAGE, rounded));
  if (data == nullptr) {
    std::fprintf(stderr, "run_bench: out of memory\n");
    std::exit(1);
  }
  madvise(data, rounded, MADV_HUGEPAGE);
  return std::unique_ptr<std::uint8_t[], Free>(data);
}

}  // namespace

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
  const auto input_storage = huge_buffer(sizes->input_bytes);
  const auto output_storage = huge_buffer(sizes->output_bytes);
  const std::span<std::uint8_t> inputs(input_storage.get(), sizes->input_bytes);
  const std::span<std::uint8_t> outputs(output_storage.get(), sizes->output_bytes);
  for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i] = static_cast<std::uint8_t>(i * 131);
  std::fill(outputs.begin(), outputs.end(), std::uint8_t{1});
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
  if (!std::equal(inputs.begin(), inputs.end(), outputs.begin(), outputs.end())) {
    std::fprintf(stderr, "run_bench: the output is not the echoed input\n");
    return 1;
  }
  std::printf("%.9f\n", best);
  return 0;
}
