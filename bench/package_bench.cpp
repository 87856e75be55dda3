// Package operation figures, each beside the limit it is measured against;
// the summary at the end prints every ratio and the bound it must keep (run
// with --benchmark_repetitions=5 on a busy machine: the ratios then use medians;
// add --benchmark_enable_random_interleaving=true so that both sides of a
// ratio meet the same load):
//   add_blob       vs  a bare OpenSSL SHA-256 of the same bytes     (at least 0.9x the throughput)
//   build_digest   vs  a one-shot SHA-256 over as many bytes as it feeds   (at least 0.8x)
//   validate       per record, at 10^6 records vs at 10^3 records     (at most 2x the time;
//                  with every tile and page distinct, at most 1.4x; printed beside the same
//                  scaling of one bare pass that reads every field validate reads, the
//                  memory system's own cost of a package that no longer fits in cache)
//   tile_image     vs  memcpy of the image into a ready buffer         (at most 2x the time)
//   tile_image of 64 MiB  vs  a fresh huge-page buffer plus memcpy of the image, timed in
//                         the same iterations                          (at most 1.1x the time)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <qel_internal/huge_pages.hpp>
#include <qel_package/records.hpp>

namespace {

using qel_package::Application;

constexpr std::int64_t KIB = 1024;
constexpr std::int64_t MIB = 1024 * KIB;

std::vector<std::uint8_t> make_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

void set_bytes_processed(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(per_iteration));
}

// ---- add_blob ---------------------------------------------------------------

void BM_add_blob(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = make_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh application each round, so that every call stores a new blob;
    // the bytes are handed back afterwards instead of being copied.
    Application app;
    const std::size_t index = app.add_blob(std::move(bytes));
    bytes = std::move(app.blobs[index].bytes);
    benchmark::DoNotOptimize(app.blobs.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_bare_sha256(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = make_bytes(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- build_digest -----------------------------------------------------------

constexpr std::size_t DIGEST_TILES = 1000;
constexpr std::size_t SEGMENTS_PER_TILE = 100;  // 10^5 segments
constexpr std::size_t DIGEST_CALLS = 1000;
constexpr std::size_t SLICES_PER_SIDE = 500;  // 10^6 host slices

Application digest_application() {
  Application app;
  app.add_blob(make_bytes(4 * KIB));
  for (std::size_t t = 0; t < DIGEST_TILES; ++t) {
    qel_package::TileImage tile{.physical_tile = static_cast<std::uint32_t>(t),
                                .entry_point = 0,
                                .command_address = 0,
                                .diagnostic_address = 0,
                                .segments = {}};
    for (std::size_t s = 0; s < SEGMENTS_PER_TILE; ++s) {
      tile.segments.push_back({.address = static_cast<std::uint32_t>(s * 64),
                               .memory_size = 64,
                               .blob = 0,
                               .blob_offset = s,
                               .file_size = 32,
                               .flags = 1});
    }
    app.tiles.push_back(std::move(tile));
  }
  app.host_exchange.pages.push_back({.index = 0, .size = 1u << 30});
  for (std::size_t c = 0; c < DIGEST_CALLS; ++c) {
    qel_package::HostCall call{.name = "call" + std::to_string(c),
                               .command = 1,
                               .phases = 1,
                               .inputs = {},
                               .outputs = {},
                               .invocations = 1,
                               .input_batch_ends = {},
                               .output_batch_ends = {}};
    for (std::size_t s = 0; s < SLICES_PER_SIDE; ++s) {
      const qel_package::HostSlice slice{
          .page = 0, .page_offset = s * 16, .file_offset = s * 16, .size = 16};
      call.inputs.push_back(slice);
      call.outputs.push_back(slice);
    }
    app.host_exchange.calls.push_back(std::move(call));
  }
  return app;
}

// The number of bytes that build_digest feeds for `app` (no bindings, entry
// points or configuration writes), counted from the documented encoding.
std::size_t fed_bytes(const Application& app) {
  std::size_t n = 14 + 12 + 8 + app.compiler_version.size();
  n += 8 + app.blobs.size() * (32 + 8);
  n += 8;
  for (const auto& tile : app.tiles)
    n += 4 * 4 + 8 + tile.segments.size() * (4 + 4 + 8 + 8 + 4 + 4);
  n += 3 * 8;      // the three empty binding lists
  n += 4 + 4 + 8;  // host exchange fields
  n += 8 + app.host_exchange.pages.size() * (4 + 8);
  n += 8 + app.host_exchange.attach_order.size() * 4;
  n += 8;
  for (const auto& call : app.host_exchange.calls) {
    n += 8 + call.name.size() + 3 * 4;
    n += 2 * 8 + (call.inputs.size() + call.outputs.size()) * (4 + 8 + 8 + 8);
    n += 2 * 8 + (call.input_batch_ends.size() + call.output_batch_ends.size()) * 4;
  }
  n += 8 + 8;  // entry points, configuration writes
  return n;
}

void BM_build_digest(benchmark::State& state) {
  const Application app = digest_application();
  for (auto _ : state) {
    auto digest = app.build_digest();
    benchmark::DoNotOptimize(digest);
  }
  set_bytes_processed(state, fed_bytes(app));
}

void BM_one_shot_sha256_of_fed_bytes(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = make_bytes(fed_bytes(digest_application()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  set_bytes_processed(state, bytes.size());
}

// ---- validate ---------------------------------------------------------------

// A device has a fixed number of tiles, and a package a handful of host
// pages: packages grow through tensors, host calls and their slices. The
// distinct-keys variant lifts both caps, so that every tile and page number
// is new and the hash sets grow with the package.
constexpr std::size_t DEVICE_TILES = 1024;
constexpr std::size_t HOST_PAGES = 64;

struct ValidateApplication {
  Application app;
  std::size_t records = 0;
};

// Adds units of records until there are at least `target`: per unit a
// configuration write, a binding with two region slices and a host call with
// two input and two output slices, plus a tile image with two segments and a
// host page while their caps allow.
ValidateApplication validate_application(std::size_t target, bool distinct_keys) {
  const std::size_t tile_cap = distinct_keys ? SIZE_MAX : DEVICE_TILES;
  const std::size_t page_cap = distinct_keys ? SIZE_MAX : HOST_PAGES;
  ValidateApplication v;
  Application& app = v.app;
  app.add_blob(make_bytes(64));
  app.host_exchange.pages.push_back({.index = 0, .size = 4096});
  for (std::size_t u = 0; v.records < target; ++u) {
    const auto id = static_cast<std::uint32_t>(u);
    if (u < tile_cap) {
      app.tiles.push_back({.physical_tile = id,
                           .entry_point = 0,
                           .command_address = 0,
                           .diagnostic_address = 0,
                           .segments = {{.address = 0,
                                         .memory_size = 64,
                                         .blob = 0,
                                         .blob_offset = 0,
                                         .file_size = 64,
                                         .flags = 0},
                                        {.address = 64,
                                         .memory_size = 64,
                                         .blob = 0,
                                         .blob_offset = 0,
                                         .file_size = 32,
                                         .flags = 0}}});
      v.records += 3;
    }
    if (u > 0 && u < page_cap) {
      app.host_exchange.pages.push_back({.index = id, .size = 4096});
      v.records += 1;
    }
    const auto tile = static_cast<std::uint32_t>(u % tile_cap);
    const auto page = static_cast<std::uint32_t>(u % page_cap);
    app.device_config_writes.push_back({.offset = id * 4, .value = id});
    app.inputs.push_back(
        {.name = "tensor" + std::to_string(u),
         .dtype = "f32",
         .shape = {16},
         .slices = {{.tile = tile, .tile_address = 256, .file_offset = 0, .size = 64},
                    {.tile = tile, .tile_address = 512, .file_offset = 64, .size = 64}}});
    app.host_exchange.calls.push_back(
        {.name = "call" + std::to_string(u),
         .command = 1,
         .phases = 1,
         .inputs = {{.page = page, .page_offset = 0, .file_offset = 0, .size = 64},
                    {.page = page, .page_offset = 64, .file_offset = 64, .size = 64}},
         .outputs = {{.page = page, .page_offset = 128, .file_offset = 0, .size = 64},
                     {.page = page, .page_offset = 192, .file_offset = 64, .size = 64}},
         .invocations = 1,
         .input_batch_ends = {1, 2},
         .output_batch_ends = {}});
    v.records += 9;
  }
  return v;
}

void run_validate(benchmark::State& state, bool distinct_keys) {
  const auto [app, records] =
      validate_application(static_cast<std::size_t>(state.range(0)), distinct_keys);
  if (!app.validate()) state.SkipWithError("the benchmark application does not validate");
  for (auto _ : state) {
    auto result = app.validate();
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records));
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(records),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_validate(benchmark::State& state) { run_validate(state, false); }
void BM_validate_distinct_keys(benchmark::State& state) { run_validate(state, true); }

std::uint64_t sum_slices(const std::vector<qel_package::HostSlice>& slices) {
  std::uint64_t sum = 0;
  for (const auto& s : slices) sum += s.page + s.page_offset + s.file_offset + s.size;
  return sum;
}

// One pass in record order over every field validate reads, with no check:
// what reading the records costs at each size, the limit of validate's scaling.
std::uint64_t read_every_field(const Application& app) {
  std::uint64_t sum = 0;
  for (const auto& blob : app.blobs) sum += blob.bytes.size();
  for (const auto& tile : app.tiles) {
    sum += tile.physical_tile + tile.entry_point + tile.command_address + tile.diagnostic_address;
    for (const auto& s : tile.segments) {
      sum += s.address + s.memory_size + s.blob + s.blob_offset + s.file_size + s.flags;
    }
  }
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& binding : *list) {
      for (const char c : binding.name) sum += static_cast<unsigned char>(c);
      sum += binding.dtype.size();
      for (const auto d : binding.shape) sum += d;
      for (const auto& s : binding.slices) sum += s.tile + s.tile_address + s.file_offset + s.size;
    }
  }
  for (const auto& page : app.host_exchange.pages) sum += page.index + page.size;
  for (const auto& call : app.host_exchange.calls) {
    for (const char c : call.name) sum += static_cast<unsigned char>(c);
    sum += call.command + call.phases + call.invocations;
    sum += sum_slices(call.inputs) + sum_slices(call.outputs);
    for (const auto e : call.input_batch_ends) sum += e;
    for (const auto e : call.output_batch_ends) sum += e;
  }
  for (const auto& write : app.device_config_writes) sum += write.offset + write.value;
  return sum;
}

void BM_read_records_distinct_keys(benchmark::State& state) {
  const auto [app, records] = validate_application(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(read_every_field(app));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records));
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(records),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- tile_image -------------------------------------------------------------

constexpr std::size_t IMAGE_SIZE = 256 * KIB;
constexpr std::size_t IMAGE_SEGMENTS = 64;

// Tile 1 of `image_size` bytes, cut into `segments` pieces in address order
// that take the whole of one blob.
Application image_application(std::size_t image_size, std::size_t segments) {
  Application app;
  app.add_blob(make_bytes(image_size));
  const std::size_t piece = image_size / segments;
  qel_package::TileImage tile{.physical_tile = 1,
                              .entry_point = 0,
                              .command_address = 0,
                              .diagnostic_address = 0,
                              .segments = {}};
  for (std::size_t s = 0; s < segments; ++s) {
    tile.segments.push_back({.address = static_cast<std::uint32_t>(0x10000 + s * piece),
                             .memory_size = static_cast<std::uint32_t>(piece),
                             .blob = 0,
                             .blob_offset = s * piece,
                             .file_size = static_cast<std::uint32_t>(piece),
                             .flags = 0});
  }
  app.tiles.push_back(std::move(tile));
  return app;
}

void BM_tile_image(benchmark::State& state) {
  const Application app = image_application(IMAGE_SIZE, IMAGE_SEGMENTS);
  for (auto _ : state) {
    auto image = app.tile_image(1);
    benchmark::DoNotOptimize(image->data());
    benchmark::ClobberMemory();
  }
  set_bytes_processed(state, IMAGE_SIZE);
}

void BM_memcpy_of_image(benchmark::State& state) {
  const std::vector<std::uint8_t> source = make_bytes(IMAGE_SIZE);
  std::vector<std::uint8_t> target(IMAGE_SIZE);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), IMAGE_SIZE);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  set_bytes_processed(state, IMAGE_SIZE);
}

// A large image against its floor: a fresh buffer of the image's size on
// huge pages and one memcpy of the image. Both alternate within each
// iteration and release their buffers inside the timed part.
constexpr std::size_t LARGE_IMAGE_SIZE = 64 * MIB;

void BM_tile_image_vs_huge_page_limit(benchmark::State& state) {
  const Application app = image_application(LARGE_IMAGE_SIZE, 16);
  const std::vector<std::uint8_t>& source = app.blobs[0].bytes;
  using Clock = std::chrono::steady_clock;
  Clock::duration project{}, limit{};
  const auto assemble = [&] {
    const auto start = Clock::now();
    {
      auto image = app.tile_image(1);
      benchmark::DoNotOptimize(image->data());
      benchmark::ClobberMemory();
    }
    project += Clock::now() - start;
  };
  const auto floor = [&] {
    const auto start = Clock::now();
    {
      std::unique_ptr<std::uint8_t[]> target(new std::uint8_t[LARGE_IMAGE_SIZE]);
      qel_internal::advise_huge_pages(target.get(), LARGE_IMAGE_SIZE);
      std::memcpy(target.get(), source.data(), LARGE_IMAGE_SIZE);
      benchmark::DoNotOptimize(target.get());
      benchmark::ClobberMemory();
    }
    limit += Clock::now() - start;
  };
  bool assemble_first = true;
  for (auto _ : state) {
    if (assemble_first) {
      assemble();
      floor();
    } else {
      floor();
      assemble();
    }
    assemble_first = !assemble_first;
  }
  const double iterations = static_cast<double>(state.iterations());
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  state.counters["image_ms"] = ms(project) / iterations;
  state.counters["limit_ms"] = ms(limit) / iterations;
  state.counters["ratio"] = ms(project) / ms(limit);
  state.counters["allowed"] = 1.1;
  set_bytes_processed(state, LARGE_IMAGE_SIZE);
}

// ---- summary ----------------------------------------------------------------

// Prints the console report as usual, then each figure's ratio to its limit.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the benchmark.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      seconds_[name] = run.GetAdjustedRealTime();
      if (const auto it = run.counters.find("ns_per_record"); it != run.counters.end()) {
        per_record_[name] = it->second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to limit (figure / limit)\n");
    // Equal work per iteration on both sides: the time ratio is the inverse throughput ratio.
    throughput("add_blob 64 KiB vs bare SHA-256", "BM_add_blob/65536", "BM_bare_sha256/65536", 0.9);
    throughput("add_blob 16 MiB vs bare SHA-256", "BM_add_blob/16777216", "BM_bare_sha256/16777216",
               0.9);
    throughput("build_digest vs one-shot SHA-256", "BM_build_digest",
               "BM_one_shot_sha256_of_fed_bytes", 0.8);
    per_record("validate per record, 10^6 vs 10^3", "BM_validate", 2.0);
    per_record("  the same, every tile and page distinct", "BM_validate_distinct_keys", 1.4);
    per_record_scaling("    a bare read of those records", "BM_read_records_distinct_keys");
    if (have("BM_validate_distinct_keys/1000000", "BM_read_records_distinct_keys/1000000")) {
      std::printf("  %-40s time %.2fx\n", "    validate vs that read, at 10^6",
                  seconds_.at("BM_validate_distinct_keys/1000000") /
                      seconds_.at("BM_read_records_distinct_keys/1000000"));
    }
    time_ratio("tile_image vs memcpy of the image", "BM_tile_image", "BM_memcpy_of_image", 2.0);
  }

 private:
  bool have(const std::string& a, const std::string& b) const {
    return seconds_.contains(a) && seconds_.contains(b);
  }
  void throughput(const char* what, const std::string& figure, const std::string& limit,
                  double at_least) {
    if (!have(figure, limit)) return;
    const double ratio = seconds_.at(limit) / seconds_.at(figure);
    std::printf("  %-40s throughput %.2fx  (bound: at least %.1fx)  %s\n", what, ratio, at_least,
                ratio >= at_least ? "ok" : "BELOW BOUND");
  }
  void per_record(const char* what, const std::string& name, double at_most) {
    const std::string largest = name + "/1000000";
    const std::string smallest = name + "/1000";
    if (!have(largest, smallest)) return;
    print_time_ratio(what, per_record_.at(largest) / per_record_.at(smallest), at_most);
  }
  // The same ratio for a limit, printed without a bound.
  void per_record_scaling(const char* what, const std::string& name) {
    const std::string largest = name + "/1000000";
    const std::string smallest = name + "/1000";
    if (!have(largest, smallest)) return;
    std::printf("  %-40s time %.2fx        (the limit's own scaling)\n", what,
                per_record_.at(largest) / per_record_.at(smallest));
  }
  void time_ratio(const char* what, const std::string& figure, const std::string& limit,
                  double at_most) {
    if (!have(figure, limit)) return;
    print_time_ratio(what, seconds_.at(figure) / seconds_.at(limit), at_most);
  }
  static void print_time_ratio(const char* what, double ratio, double at_most) {
    std::printf("  %-40s time %.2fx        (bound: at most %.1fx)   %s\n", what, ratio, at_most,
                ratio <= at_most ? "ok" : "ABOVE BOUND");
  }

  // Adjusted real time per iteration, and time per record, by benchmark name.
  std::map<std::string, double> seconds_;
  std::map<std::string, double> per_record_;
};

BENCHMARK(BM_add_blob)->Arg(64 * KIB)->Arg(16 * MIB);
BENCHMARK(BM_bare_sha256)->Arg(64 * KIB)->Arg(16 * MIB);
BENCHMARK(BM_build_digest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_shot_sha256_of_fed_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_validate)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_validate_distinct_keys)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_read_records_distinct_keys)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tile_image);
BENCHMARK(BM_memcpy_of_image);
BENCHMARK(BM_tile_image_vs_huge_page_limit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
