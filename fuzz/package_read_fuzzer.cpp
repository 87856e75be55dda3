// Fuzz target: `Application::read` over arbitrary bytes.
//
// Reading must end in a value or an error value, never a crash, a leak or a
// sanitizer report. When it yields an application, that application must
// write, and read back as itself: writing and reading are each other's
// inverse on everything the reader accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <qel_package/package_file.hpp>

namespace {

// Smaller than the defaults, so that an input that legitimately claims its
// maximum still fits the fuzzer's memory limit.
constexpr qel_package::ReadOptions FUZZ_READ{
    .max_blob_size = std::uint64_t{64} << 20,
    .max_total_blob_size = std::uint64_t{256} << 20,
    .validate = true,
    // Most inputs carry no valid digest; admitting them lets the fuzzer
    // reach the readers behind the digest check.
    .allow_missing_digest = true,
    // The results do not depend on it, and threads only slow fuzzing down.
    .threads = 1,
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "package_read_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto app = qel_package::Application::read(std::span(data, size), FUZZ_READ);
  if (!app) return 0;
  auto written = app->write();
  if (!written) fail("an application that was read cannot be written");
  auto again = qel_package::Application::read(*written, FUZZ_READ);
  if (!again) fail("a written application cannot be read");
  if (!(*again == *app)) fail("a written application reads back different");
  auto rewritten = again->write();
  if (!rewritten || *rewritten != *written)
    fail("writing one application twice gives different bytes");
  return 0;
}
