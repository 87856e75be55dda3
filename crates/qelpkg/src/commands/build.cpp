// `build MANIFEST.json -o PKG`: a package from the tile programs a compiler
// produced. The manifest names, per tile, the physical tile and an ELF
// executable; each PT_LOAD program header becomes a segment whose file bytes
// are a blob of their own (identical ones are stored once, and a program that
// several tiles run is read once).

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_internal/try.hpp>
#include <qel_package/records.hpp>

#include "../commands.hpp"
#include "../elf_program.hpp"
#include "../files.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

using qel_package::Application;

struct Options {
  std::string manifest;
  std::string output;
};

/// A tile address: a number, or the value of a symbol of the tile's program.
std::expected<std::uint32_t, std::string> tile_address(const Json& tile, std::string_view key,
                                                       const std::string& at,
                                                       const ElfProgram& program,
                                                       const std::string& elf) {
  const Json& value = json_in::member(tile, key, at);
  std::uint64_t address = 0;
  if (value.is_string()) {
    const auto symbol = program.symbol(value.get<std::string>());
    if (!symbol)
      return std::unexpected(fmt::format("{}.{}: {} has no symbol {}", at, key, elf, value.dump()));
    address = *symbol;
  } else if (value.is_number_unsigned()) {
    address = value.get<std::uint64_t>();
  } else {
    return std::unexpected(fmt::format("{}.{}: expected a symbol name or an address", at, key));
  }
  if (address > UINT32_MAX) {
    return std::unexpected(fmt::format(
        "{}.{}: address {:#x} is beyond the 32-bit tile address space", at, key, address));
  }
  return static_cast<std::uint32_t>(address);
}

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

std::expected<const LoadedProgram*, Failure> load_program(
    const std::filesystem::path& elf_path, const std::string& at,
    const std::filesystem::path& manifest, std::vector<std::vector<std::uint8_t>>& contents,
    ProgramCache& programs, const Context& context) {
  const std::filesystem::path key = elf_path.lexically_normal();
  if (const auto found = programs.find(key); found != programs.end()) return &found->second;
  QEL_ASSIGN_OR_RETURN(auto program, read_elf_program(elf_path, context));
  const auto refuse_here = [&](std::string message) {
    return std::unexpected(file_failure(manifest, message));
  };
  if (program.segments.empty())
    return refuse_here(fmt::format("{}: {} has no load segments", at, elf_path.string()));
  if (program.entry > UINT32_MAX) {
    return refuse_here(fmt::format("{}: entry point {:#x} of {} is beyond 32 bits", at,
                                   program.entry, elf_path.string()));
  }
  LoadedProgram loaded;
  for (const ElfSegment& segment : program.segments) {
    if (segment.file_size > segment.memory_size) {
      return std::unexpected(file_failure(
          elf_path, fmt::format("load segment at {:#x} has {} bytes in the file, more than its "
                                "memory size of {} bytes",
                                segment.address, segment.file_size, segment.memory_size)));
    }
    if (segment.address > UINT32_MAX || segment.memory_size > UINT32_MAX - segment.address) {
      return std::unexpected(file_failure(
          elf_path, fmt::format("load segment at {:#x} of {} bytes does not fit the 32-bit tile "
                                "address space",
                                segment.address, segment.memory_size)));
    }
    const auto bytes = program.bytes(segment);
    loaded.segments.push_back({.address = static_cast<std::uint32_t>(segment.address),
                               .memory_size = static_cast<std::uint32_t>(segment.memory_size),
                               .blob = contents.size(),
                               .blob_offset = 0,
                               .file_size = static_cast<std::uint32_t>(segment.file_size),
                               .flags = segment.flags});
    contents.emplace_back(bytes.begin(), bytes.end());
  }
  program.file = FileBytes();
  loaded.program = std::move(program);
  return &programs.emplace(key, std::move(loaded)).first->second;
}

// Appends the tile to `app.tiles`; each segment's `blob` is first the position of its bytes in
// `contents`, which the caller stores with `add_blobs` and maps to blob indices.
std::expected<void, Failure> add_tile(const Json& tile, std::size_t index,
                                      const std::filesystem::path& manifest, Application& app,
                                      std::vector<std::vector<std::uint8_t>>& contents,
                                      ProgramCache& programs, const Context& context) {
  const std::string at = fmt::format("tiles[{}]", index);
  json_in::check_keys(tile, {"physical_tile", "elf", "command_address", "diagnostic_address"}, at);
  const std::uint32_t physical_tile = json_in::u32(tile, "physical_tile", at);
  const std::filesystem::path elf_path = manifest.parent_path() / json_in::text(tile, "elf", at);
  QEL_ASSIGN_OR_RETURN(const LoadedProgram* loaded,
                       load_program(elf_path, at, manifest, contents, programs, context));
  const ElfProgram& program = loaded->program;
  auto command = tile_address(tile, "command_address", at, program, elf_path.string());
  if (!command) return std::unexpected(file_failure(manifest, command.error()));
  auto diagnostic = tile_address(tile, "diagnostic_address", at, program, elf_path.string());
  if (!diagnostic) return std::unexpected(file_failure(manifest, diagnostic.error()));
  app.tiles.push_back({.physical_tile = physical_tile,
                       .entry_point = static_cast<std::uint32_t>(program.entry),
                       .command_address = *command,
                       .diagnostic_address = *diagnostic,
                       .segments = loaded->segments});
  return {};
}

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("MANIFEST", options->manifest, "Build manifest (JSON)")->required();
  command.add_option("-o,--output", options->output, "Package file to write")->required();
  return [options, &context]() -> Outcome {
    const std::filesystem::path manifest(options->manifest);
    QEL_ASSIGN_OR_RETURN(auto root, read_json_file(manifest, context));
    Application app;
    try {
      json_in::check_keys(root,
                          {"compiler_version", "tiles", "inputs", "outputs", "weights",
                           "host_exchange", "entry_points", "device_config_writes"},
                          "");
      json_in::shared_records(root, app);
      const Json& tiles = json_in::array(root, "tiles", "");
      std::vector<std::vector<std::uint8_t>> contents;
      ProgramCache programs;
      for (std::size_t i = 0; i < tiles.size(); ++i) {
        QEL_TRY(add_tile(tiles[i], i, manifest, app, contents, programs, context));
      }
      // Identical segments of several tiles are stored once; hashing runs on several threads.
      const std::vector<std::size_t> indices = app.add_blobs(std::move(contents));
      for (qel_package::TileImage& image : app.tiles) {
        for (qel_package::Segment& segment : image.segments) segment.blob = indices[segment.blob];
      }
    } catch (const JsonError& error) {
      return std::unexpected(file_failure(manifest, error.message));
    }
    if (auto valid = app.validate(); !valid) {
      return std::unexpected(package_failure(manifest, valid.error()));
    }
    if (auto written = app.write(std::filesystem::path(options->output)); !written) {
      return std::unexpected(package_failure(options->output, written.error()));
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec BUILD_COMMAND{"build", "Build a package from a manifest and ELF tile programs",
                                declare};

}  // namespace qelpkg
