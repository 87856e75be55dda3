// The C++ figure beside python_bench.py: the best of N `Application::read`
// calls of one package file, in seconds, on one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: python_read_baseline PACKAGE REPEATS\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const int repeats = std::atoi(argv[2]);
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto app = qel_package::Application::read(path);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!app) {
      std::fprintf(stderr, "python_read_baseline: %s\n", app.error().message().c_str());
      return 1;
    }
    best = seconds < best ? seconds : best;
  }
  std::printf("%.9f\n", best);
  return 0;
}
