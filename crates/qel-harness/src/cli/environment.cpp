/*
 * Supplies the process's surroundings as callable values: variable lookup, processor count and two
 * clocks are lambdas stored in one struct, and a caller reaches the system only by calling them.
 * The argument list comes from a separate function that splits the kernel's NUL-separated copy.
 */
#include "cli/environment.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "open_file.hpp"

namespace qel_harness::detail {

Environment Environment::from_process() {
  Environment env;
  env.var = [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in NUL, which getenv requires, so the name is copied first.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.available_parallelism = []() -> std::optional<std::size_t> {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts usable processors: a process pinned to 2 of 16 reports 2.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const int count = CPU_COUNT(&set);
    if (count <= 0) return std::nullopt;
    return static_cast<std::size_t>(count);
  };
  env.now = [] { return Clock::now(); };
  env.unix_time_ns = [] {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  };
  return env;
}

std::vector<std::string> process_arguments() {
  const int fd = open_above_standard("/proc/self/cmdline", O_RDONLY);
  if (fd < 0) return {};
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> args;
  std::string_view rest = bytes;
  // Every argument, the last one included, ends with a NUL byte.
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    // Stepping over one NUL at a time keeps empty arguments: "a\0\0b\0" gives "a", "" and "b".
    rest.remove_prefix(end + 1);
  }
  return args;
}

}  // namespace qel_harness::detail
