// `build MANIFEST.json -o PKG`: a package from the tile programs a compiler
// produced. The manifest names, per tile, the physical tile and an ELF
// executable; each PT_LOAD program header becomes a segment whose file bytes
// are a blob of their own (identical ones are stored once).

#include <cstdint>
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

// Appends the tile to `app.tiles`; each segment's `blob` is first the position of its bytes in
// `contents`, which the caller stores with `add_blobs` and maps to blob indices.
std::expected<void, Failure> add_tile(const Json& tile, std::size_t index,
                                      const std::filesystem::path& manifest, Application& app,
                                      std::vector<std::vector<std::uint8_t>>& contents,
                                      const Context& context) {
  const std::string at = fmt::format("tiles[{}]", index);
  json_in::check_keys(tile, {"physical_tile", "elf", "command_address", "diagnostic_address"}, at);
  const std::uint32_t physical_tile = json_in::u32(tile, "physical_tile", at);
  const std::filesystem::path elf_path = manifest.parent_path() / json_in::text(tile, "elf", at);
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
  qel_package::TileImage image{.physical_tile = physical_tile,
                               .entry_point = static_cast<std::uint32_t>(program.entry),
                               .command_address = 0,
                               .diagnostic_address = 0,
                               .segments = {}};
  auto command = tile_address(tile, "command_address", at, program, elf_path.string());
  if (!command) return refuse_here(command.error());
  auto diagnostic = tile_address(tile, "diagnostic_address", at, program, elf_path.string());
  if (!diagnostic) return refuse_here(diagnostic.error());
  image.command_address = *command;
  image.diagnostic_address = *diagnostic;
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
    const std::size_t blob = contents.size();
    contents.emplace_back(bytes.begin(), bytes.end());
    image.segments.push_back({.address = static_cast<std::uint32_t>(segment.address),
                              .memory_size = static_cast<std::uint32_t>(segment.memory_size),
                              .blob = blob,
                              .blob_offset = 0,
                              .file_size = static_cast<std::uint32_t>(segment.file_size),
                              .flags = segment.flags});
  }
  app.tiles.push_back(std::move(image));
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
      for (std::size_t i = 0; i < tiles.size(); ++i) {
        QEL_TRY(add_tile(tiles[i], i, manifest, app, contents, context));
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
