// Package tool figures, each timed in the same iterations as the library
// call it is measured against, so that the ratio holds on a noisy machine:
//   qelpkg verify, 1 GiB of incompressible blobs  vs  PackageView of the file, verified  (1.2x)
//   qelpkg info, 10^6 host slices                  vs  Application::read of the file  (1.2x)
//   qelpkg info, 8 GiB of blobs                    vs  reading the file's message alone  (2x)
//   qelpkg build, 1,000 tiles of 256 KiB ELF       vs  add_blob of the same bytes + write  (1.5x)
// and one figure of memory: the peak resident memory of qelpkg build for 1,000 tiles
// that run one 16 MiB program, beside a program that holds it once and writes the package.
// The tool runs in-process through the same entry as its executable, with
// its output discarded.
#include <elf.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include <qel_package/schema/application.capnp.h>
#include <qel_package/mapping.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/package_view.hpp>

#include "tool.hpp"

#include "ratio.hpp"

namespace {

using qel_bench::Clock;
using qel_bench::report_ratio;
using qel_bench::seconds;
using qel_package::Application;

constexpr std::size_t VERIFY_BLOB_COUNT = 16;
constexpr std::size_t VERIFY_BLOB_SIZE = std::size_t{64} << 20;  // 16 x 64 MiB = 1 GiB
constexpr std::size_t HOST_SLICES = 1'000'000;
constexpr std::size_t BUILD_TILES = 1000;
constexpr std::size_t TILE_BYTES = std::size_t{256} << 10;
/// Where the ELF files place their one load segment's bytes.
constexpr std::size_t ELF_DATA_OFFSET = 4096;
constexpr std::uint32_t TILE_BASE = 0x1000;

class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

int run_quietly(std::vector<std::string> args) {
  NullBuffer buffer;
  std::ostream sink(&buffer);
  const qelpkg::Context context{.out = sink, .err = sink, .err_is_terminal = false};
  return qelpkg::run_tool(args, context);
}

// Bytes that no compressor can shrink (splitmix64).
std::vector<std::uint8_t> incompressible(std::size_t count, std::uint64_t seed) {
  std::vector<std::uint8_t> out(count);
  std::uint64_t state = seed * 0x9e3779b97f4a7c15u + 1;
  for (std::size_t i = 0; i + 8 <= count; i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    std::memcpy(&out[i], &z, 8);
  }
  return out;
}

/// A scratch directory removed when the benchmark ends.
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string name = (std::filesystem::temp_directory_path() / "qelpkg-bench-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { std::filesystem::remove_all(path); }
};

// Times `tool` and `library` once per iteration each, taking turns at going
// first, so that neither always finds the caches and the disk as the other left them.
template <typename Tool, typename Library>
void compare(benchmark::State& state, Tool tool, Library library, double allowed) {
  Clock::duration project{}, limit{};
  bool tool_first = true;
  const auto timed = [](auto& run, Clock::duration& sum) {
    const auto start = Clock::now();
    const bool ok = run();
    sum += Clock::now() - start;
    return ok;
  };
  for (auto _ : state) {
    bool ok = true;
    if (tool_first) {
      ok = timed(tool, project) && timed(library, limit);
    } else {
      ok = timed(library, limit) && timed(tool, project);
    }
    tool_first = !tool_first;
    if (!ok) state.SkipWithError("a run failed");
  }
  report_ratio(state, project, limit, allowed);
}

void BM_verify_1GiB(benchmark::State& state) {
  Scratch scratch;
  const auto package = scratch.path / "blobs.qel";
  {
    Application app;
    for (std::size_t i = 0; i < VERIFY_BLOB_COUNT; ++i)
      app.add_blob(incompressible(VERIFY_BLOB_SIZE, i));
    app.host_exchange.pages = {qel_package::HostPage{.index = 0, .size = 64}};
    if (!app.write(package, qel_package::WriteOptions{.compress = false, .zstd_level = 3})) {
      state.SkipWithError("cannot write the package");
      return;
    }
  }
  compare(
      state,
      [&] {
        return run_quietly({"qelpkg", "verify", package.string()}) == 0;
      },
      [&] {
        auto view = qel_package::PackageView::open(package);
        benchmark::DoNotOptimize(view);
        return view.has_value();
      },
      1.2);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(VERIFY_BLOB_COUNT * VERIFY_BLOB_SIZE));
}
BENCHMARK(BM_verify_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

constexpr capnp::uint INFO_BLOB_COUNT = 32;
constexpr capnp::uint INFO_BLOB_SIZE = capnp::uint{256} << 20;  // 32 x 256 MiB = 8 GiB

/// Writes a message to a file, leaving holes where it is zero.
class SparseOutput : public kj::OutputStream {
 public:
  explicit SparseOutput(int fd) : fd_(fd) {}
  void write(const void* buffer, size_t size) override {
    static constexpr std::size_t CHUNK = 1 << 16;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::size_t at = 0; at < size; at += CHUNK) {
      const std::size_t piece = std::min(CHUNK, size - at);
      const bool zero = bytes[at] == 0 && std::memcmp(bytes + at, bytes + at + 1, piece - 1) == 0;
      if (zero || ::pwrite(fd_, bytes + at, piece, offset_) != static_cast<ssize_t>(piece)) {
        ok_ = ok_ && zero;
      }
      offset_ += static_cast<off_t>(piece);
    }
  }
  bool finish() { return ok_ && ::ftruncate(fd_, offset_) == 0; }

 private:
  int fd_;
  off_t offset_ = 0;
  bool ok_ = true;
};

// A package of 8 GiB of raw blobs of zeros in a sparse file: little disk,
// and read at memory speed. Its blob digests are made up, not those of the
// contents, and it carries no package digest, as a message encoded by hand:
// info reads no blob byte and takes such a message (verify would refuse it).
bool write_sparse_package(const std::filesystem::path& path) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<qel_package::schema::Application>();
  root.setFormatVersion(qel_package::PACKAGE_FORMAT_VERSION);
  root.setProducer("qelpkg_bench");
  root.setCompilerVersion("");
  Application app;
  auto blobs = root.initBlobs(INFO_BLOB_COUNT);
  for (capnp::uint i = 0; i < INFO_BLOB_COUNT; ++i) {
    qel_package::Digest digest{};
    digest[0] = static_cast<std::uint8_t>(i + 1);
    blobs[i].setCodec(qel_package::schema::BlobCodec::RAW);
    blobs[i].setSize(INFO_BLOB_SIZE);
    blobs[i].setDigest(capnp::Data::Reader(digest.data(), digest.size()));
    blobs[i].initData(INFO_BLOB_SIZE);
  }
  app.host_exchange.pages = {qel_package::HostPage{.index = 0, .size = 64}};
  qel_package::write_host_exchange(root.initHostExchange(), app.host_exchange);
  root.setTotalBlobSize(std::uint64_t{INFO_BLOB_COUNT} * INFO_BLOB_SIZE);
  root.setLargestBlobSize(INFO_BLOB_SIZE);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  SparseOutput output(fd);
  capnp::writeMessage(output, builder);
  const bool ok = output.finish();
  return ::close(fd) == 0 && ok;
}

// The least any reader of the file does: map it, and read the root and each
// blob's size, digest and data pointer, touching no blob byte.
bool read_message_alone(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  ::fstat(fd, &status);
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return false;
  std::uint64_t sum = 0;
  {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = size;
    capnp::FlatArrayMessageReader reader(
        kj::ArrayPtr<const capnp::word>(static_cast<const capnp::word*>(mapping), size / 8),
        options);
    const auto root = reader.getRoot<qel_package::schema::Application>();
    for (const auto blob : root.getBlobs()) {
      sum += blob.getSize() + blob.getDigest()[0] + blob.getData().size();
    }
    sum += root.getDigest().size() + root.getTotalBlobSize();
  }
  benchmark::DoNotOptimize(sum);
  ::munmap(mapping, size);
  return true;
}

void BM_info_8GiB(benchmark::State& state) {
  Scratch scratch;
  const auto package = scratch.path / "large.qel";
  if (!write_sparse_package(package)) {
    state.SkipWithError("cannot write the package");
    return;
  }
  compare(
      state,
      [&] {
        return run_quietly({"qelpkg", "info", "--json", package.string()}) == 0;
      },
      [&] { return read_message_alone(package); }, 2.0);
  state.SetBytesProcessed(state.iterations() * std::int64_t{INFO_BLOB_COUNT} * INFO_BLOB_SIZE);
}
BENCHMARK(BM_info_8GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_info_host_slices(benchmark::State& state) {
  Scratch scratch;
  const auto package = scratch.path / "slices.qel";
  {
    Application app;
    app.host_exchange.pages = {qel_package::HostPage{.index = 0, .size = std::uint64_t{1} << 40}};
    qel_package::HostCall call{.name = "bench",
                               .command = 1,
                               .phases = 1,
                               .inputs = {},
                               .outputs = {},
                               .invocations = 1,
                               .input_batch_ends = {},
                               .output_batch_ends = {}};
    for (std::uint64_t i = 0; i < HOST_SLICES; ++i) {
      call.inputs.push_back({.page = 0, .page_offset = i * 64, .file_offset = i * 64, .size = 64});
    }
    app.host_exchange.calls.push_back(std::move(call));
    if (!app.write(package)) {
      state.SkipWithError("cannot write the package");
      return;
    }
  }
  compare(
      state,
      [&] {
        return run_quietly({"qelpkg", "info", "--json", package.string()}) == 0;
      },
      [&] {
        auto app = Application::read(package);
        benchmark::DoNotOptimize(app);
        return app.has_value();
      },
      1.2);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(HOST_SLICES));
}
BENCHMARK(BM_info_host_slices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A 64-bit little-endian executable with one load segment holding `bytes` at TILE_BASE.
void write_elf(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_entry = TILE_BASE;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr segment{};
  segment.p_type = PT_LOAD;
  segment.p_flags = PF_R | PF_X;
  segment.p_offset = ELF_DATA_OFFSET;
  segment.p_vaddr = segment.p_paddr = TILE_BASE;
  segment.p_filesz = segment.p_memsz = bytes.size();
  segment.p_align = 4096;
  std::vector<char> file(ELF_DATA_OFFSET + bytes.size(), 0);
  std::memcpy(file.data(), &header, sizeof header);
  std::memcpy(file.data() + sizeof header, &segment, sizeof segment);
  std::memcpy(file.data() + ELF_DATA_OFFSET, bytes.data(), bytes.size());
  std::ofstream(path, std::ios::binary)
      .write(file.data(), static_cast<std::streamsize>(file.size()));
}

// A build manifest at `path` naming, for tile i, the ELF file `elf_names[i]`,
// with numeric command and diagnostic addresses and one small host page.
void write_manifest(const std::filesystem::path& path, const std::vector<std::string>& elf_names) {
  nlohmann::json tiles = nlohmann::json::array();
  for (std::size_t i = 0; i < elf_names.size(); ++i) {
    tiles.push_back({{"physical_tile", i},
                     {"elf", elf_names[i]},
                     {"command_address", TILE_BASE},
                     {"diagnostic_address", TILE_BASE + 8}});
  }
  const nlohmann::json host = {{"startup_mark", 0},   {"command_page", 0},
                               {"command_offset", 0}, {"pages", {{{"index", 0}, {"size", 64}}}},
                               {"attach_order", {0}}, {"calls", nlohmann::json::array()}};
  std::ofstream(path) << nlohmann::json{{"tiles", tiles}, {"host_exchange", host}}.dump();
}

// The application such a manifest builds: tile i runs one segment of
// `segment_bytes` bytes, the content of blob `blobs[i]`.
Application tiles_application(Application app, const std::vector<std::size_t>& blobs,
                              std::size_t segment_bytes) {
  app.host_exchange.pages = {qel_package::HostPage{.index = 0, .size = 64}};
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    app.tiles.push_back({.physical_tile = static_cast<std::uint32_t>(i),
                         .entry_point = TILE_BASE,
                         .command_address = TILE_BASE,
                         .diagnostic_address = TILE_BASE + 8,
                         .segments = {{.address = TILE_BASE,
                                       .memory_size = static_cast<std::uint32_t>(segment_bytes),
                                       .blob = blobs[i],
                                       .blob_offset = 0,
                                       .file_size = static_cast<std::uint32_t>(segment_bytes),
                                       .flags = PF_R | PF_X}}});
  }
  return app;
}

void BM_build_1000_tiles(benchmark::State& state) {
  Scratch scratch;
  std::vector<std::vector<std::uint8_t>> programs;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < BUILD_TILES; ++i) {
    programs.push_back(incompressible(TILE_BYTES, 1000 + i));
    names.push_back("tile" + std::to_string(i) + ".elf");
    write_elf(scratch.path / names.back(), programs.back());
  }
  const auto manifest = scratch.path / "manifest.json";
  write_manifest(manifest, names);
  // The ELF files must not be flushed to disk inside the first timed write's sync.
  ::sync();
  const auto built = scratch.path / "built.qel";
  const auto direct = scratch.path / "direct.qel";
  compare(
      state,
      [&] {
        return run_quietly({"qelpkg", "build", manifest.string(), "-o", built.string()}) == 0;
      },
      [&] {
        Application app;
        std::vector<std::size_t> blobs;
        for (const auto& program : programs) blobs.push_back(app.add_blob(program));
        app = tiles_application(std::move(app), blobs, TILE_BYTES);
        return app.write(direct).has_value();
      },
      1.5);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BUILD_TILES * TILE_BYTES));
}
BENCHMARK(BM_build_1000_tiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// Peak resident memory, in MiB, that a child process adds to what it starts
// with while it runs `work`; 0 when the child failed. Memory the parent freed
// is returned to the system first, so that the child neither counts it nor
// reuses it unseen.
template <typename Work>
double peak_mib_of_child(Work work) {
  ::malloc_trim(0);
  int result[2];
  if (::pipe(result) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    const bool ok = work();
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    const long added_kib = after.ru_maxrss - before.ru_maxrss;  // ru_maxrss is in KiB
    const bool sent = ::write(result[1], &added_kib, sizeof added_kib) == sizeof added_kib;
    ::_exit(ok && sent ? 0 : 1);
  }
  ::close(result[1]);
  long added_kib = 0;
  const bool received = child > 0 && ::read(result[0], &added_kib, sizeof added_kib) ==
                                         static_cast<ssize_t>(sizeof added_kib);
  ::close(result[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || !received) {
    return 0;
  }
  return static_cast<double>(added_kib) / 1024.0;
}

// Memory, not time: 1,000 tiles that all run one 16 MiB program. The limit is
// a child that holds that program once and writes the same package through
// the library; `ratio` is the tool's added peak resident memory over the limit's.
void BM_build_tiles_of_one_program_memory(benchmark::State& state) {
  constexpr std::size_t TILES = 1000, PROGRAM_BYTES = std::size_t{16} << 20;
  Scratch scratch;
  const auto program = incompressible(PROGRAM_BYTES, 7);
  write_elf(scratch.path / "tile.elf", program);
  const auto manifest = scratch.path / "manifest.json";
  write_manifest(manifest, std::vector<std::string>(TILES, "tile.elf"));
  double tool_mib = 0, limit_mib = 0;
  for (auto _ : state) {
    tool_mib = peak_mib_of_child([&] {
      return run_quietly({"qelpkg", "build", manifest.string(), "-o",
                          (scratch.path / "built.qel").string()}) == 0;
    });
    limit_mib = peak_mib_of_child([&] {
      Application app;
      const std::size_t blob = app.add_blob(program);
      app = tiles_application(std::move(app), std::vector<std::size_t>(TILES, blob), PROGRAM_BYTES);
      return app.write(scratch.path / "direct.qel").has_value();
    });
    if (tool_mib == 0 || limit_mib == 0) state.SkipWithError("a run failed");
  }
  state.counters["tool_peak_mib"] = tool_mib;
  state.counters["limit_peak_mib"] = limit_mib;
  state.counters["ratio"] = limit_mib > 0 ? tool_mib / limit_mib : 0;
}
BENCHMARK(BM_build_tiles_of_one_program_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
