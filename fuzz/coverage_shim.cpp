// Edge coverage for libFuzzer from g++'s `-fsanitize-coverage=trace-pc`.
//
// g++ calls `__sanitizer_cov_trace_pc` at the start of every basic block but
// has no inline 8-bit counters. This shim turns each call into an edge hit,
// hashing the caller's address with the previous block's, and counts it in
// a counter array that libFuzzer learns of once, at start-up. It must be
// compiled without coverage and sanitizers (it would call itself) and linked
// before the libFuzzer runtime, whose own definition it replaces.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

// Edge slots: 64 KiB keeps collisions rare for the package library's blocks
// and the whole array in the processor's cache.
constexpr std::size_t EDGE_COUNTERS = std::size_t{1} << 16;

// Process-wide by nature: libFuzzer reads these counters after every input.
alignas(64) std::uint8_t edge_counters[EDGE_COUNTERS];
thread_local std::uintptr_t previous_block = 0;

__attribute__((constructor)) void register_edge_counters() {
  __sanitizer_cov_8bit_counters_init(edge_counters, edge_counters + EDGE_COUNTERS);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  block = ((block >> 4) ^ (block << 8)) & (EDGE_COUNTERS - 1);
  ++edge_counters[block ^ previous_block];
  previous_block = block >> 1;
}

// g++ also reports floating-point comparisons, which libFuzzer does not
// take; the package code has none worth steering by.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
