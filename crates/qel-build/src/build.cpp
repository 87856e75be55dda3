// Building an application from a manifest: each PT_LOAD program header of a
// tile's executable becomes a segment whose file bytes are a blob of their own
// (identical ones are stored once, and a program that several tiles run is
// read once).

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <qel_build/elf_program.hpp>
#include <qel_build/manifest.hpp>

namespace qel_build {
namespace {

using qel_driver::DriverError;
using qel_package::Application;

/// A tile program as every tile that runs it needs it: entry point and symbols, and its
/// segments with each one's bytes already in the build's blob contents.
struct LoadedProgram {
  ElfProgram program;  // its file bytes are released once the segments are copied out
  std::vector<qel_package::Segment> segments;  // `blob`: the position of the bytes in `contents`
};

/// Programs by path: a program that several tiles run is read, checked and copied once, so
/// that a thousand tiles of one large executable cost one copy of its segments, not a
/// thousand copies waiting for `add_blobs` to find them equal.
using ProgramCache = std::map<std::filesystem::path, LoadedProgram>;

/// What one build holds until `add_blobs` stores the contents.
struct Build {
  const Manifest& manifest;
  Application app;
  std::vector<std::vector<std::uint8_t>> contents;
  ProgramCache programs;
};

std::unexpected<BuildError> refuse(const std::filesystem::path& file, std::string text) {
  return std::unexpected(BuildError{file, DriverError::invalid(std::move(text))});
}

std::expected<const LoadedProgram*, BuildError> load_program(const std::filesystem::path& elf_path,
                                                             const std::string& at, Build& build) {
  const std::filesystem::path key = elf_path.lexically_normal();
  if (const auto found = build.programs.find(key); found != build.programs.end()) {
    return &found->second;
  }
  auto program = read_elf_program(elf_path);
  if (!program) return std::unexpected(std::move(program.error()));
  if (program->segments.empty()) {
    return refuse(elf_path, fmt::format("{}: the executable has no load segments", at));
  }
  if (program->entry > UINT32_MAX) {
    return refuse(elf_path,
                  fmt::format("{}: entry point {:#x} is beyond 32 bits", at, program->entry));
  }
  LoadedProgram loaded;
  for (const ElfSegment& segment : program->segments) {
    if (segment.file_size > segment.memory_size) {
      return refuse(elf_path, fmt::format("load segment at {:#x} has {} bytes in the file, more "
                                          "than its memory size of {} bytes",
                                          segment.address, segment.file_size, segment.memory_size));
    }
    if (segment.address > UINT32_MAX || segment.memory_size > UINT32_MAX - segment.address) {
      return refuse(elf_path, fmt::format("load segment at {:#x} of {} bytes does not fit the "
                                          "32-bit tile address space",
                                          segment.address, segment.memory_size));
    }
    const auto bytes = program->bytes(segment);
    // A segment without file bytes (.bss only) names the empty blob, which is stored once.
    loaded.segments.push_back({.address = static_cast<std::uint32_t>(segment.address),
                               .memory_size = static_cast<std::uint32_t>(segment.memory_size),
                               .blob = build.contents.size(),
                               .blob_offset = 0,
                               .file_size = static_cast<std::uint32_t>(segment.file_size),
                               .flags = segment.flags});
    build.contents.emplace_back(bytes.begin(), bytes.end());
  }
  const bool entry_in_segment = std::any_of(
      program->segments.begin(), program->segments.end(), [&](const ElfSegment& segment) {
        return program->entry >= segment.address &&
               program->entry - segment.address < segment.memory_size;
      });
  if (!entry_in_segment) {
    return refuse(elf_path, fmt::format("{}: entry point {:#x} lies outside every load segment", at,
                                        program->entry));
  }
  program->file = {};
  program->file.shrink_to_fit();
  loaded.program = std::move(*program);
  return &build.programs.emplace(key, std::move(loaded)).first->second;
}

std::expected<std::uint32_t, BuildError> resolve(const TileAddress& address, std::string_view key,
                                                 const std::string& at,
                                                 const std::filesystem::path& elf_path,
                                                 const ElfProgram& program) {
  std::uint64_t value = 0;
  if (const auto* symbol = std::get_if<std::string>(&address)) {
    const auto found = program.symbol(*symbol);
    if (!found) {
      return refuse(elf_path,
                    fmt::format("{}.{}: the executable has no symbol \"{}\"", at, key, *symbol));
    }
    value = *found;
  } else {
    value = std::get<std::uint64_t>(address);
  }
  if (value > UINT32_MAX) {
    return refuse(elf_path, fmt::format("{}.{}: address {:#x} is beyond the 32-bit tile address "
                                        "space",
                                        at, key, value));
  }
  return static_cast<std::uint32_t>(value);
}

// Appends the tile to `build.app.tiles`; each segment's `blob` is first the position of its
// bytes in `build.contents`, which `build_application` maps to blob indices.
std::expected<void, BuildError> add_tile(const ManifestTile& tile, std::size_t index,
                                         Build& build) {
  const std::string at = fmt::format("tiles[{}]", index);
  const std::filesystem::path elf_path = build.manifest.base_dir / tile.elf;
  auto loaded = load_program(elf_path, at, build);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const ElfProgram& program = (*loaded)->program;
  auto command = resolve(tile.command_address, "command_address", at, elf_path, program);
  if (!command) return std::unexpected(std::move(command.error()));
  auto diagnostic = resolve(tile.diagnostic_address, "diagnostic_address", at, elf_path, program);
  if (!diagnostic) return std::unexpected(std::move(diagnostic.error()));
  build.app.tiles.push_back({.physical_tile = tile.physical_tile,
                             .entry_point = static_cast<std::uint32_t>(program.entry),
                             .command_address = *command,
                             .diagnostic_address = *diagnostic,
                             .segments = (*loaded)->segments});
  return {};
}

}  // namespace

std::expected<Application, BuildError> build_application(const Manifest& manifest,
                                                         unsigned threads) {
  Build build{.manifest = manifest, .app = {}, .contents = {}, .programs = {}};
  // The records the manifest gives; its tiles and blobs are this build's own.
  const Application& records = manifest.records;
  build.app.compiler_version = records.compiler_version;
  build.app.inputs = records.inputs;
  build.app.outputs = records.outputs;
  build.app.weights = records.weights;
  build.app.host_exchange = records.host_exchange;
  build.app.entry_points = records.entry_points;
  build.app.device_config_writes = records.device_config_writes;
  for (std::size_t i = 0; i < manifest.tiles.size(); ++i) {
    if (auto added = add_tile(manifest.tiles[i], i, build); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  build.programs.clear();
  // Identical segments of several tiles are stored once; hashing runs on several threads.
  const std::vector<std::size_t> indices = build.app.add_blobs(std::move(build.contents), threads);
  for (qel_package::TileImage& image : build.app.tiles) {
    for (qel_package::Segment& segment : image.segments) segment.blob = indices[segment.blob];
  }
  if (auto valid = build.app.validate(); !valid) {
    return std::unexpected(BuildError{{}, DriverError::package(std::move(valid.error()))});
  }
  return std::move(build.app);
}

}  // namespace qel_build
