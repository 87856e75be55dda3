// `pack JSON --blobs DIR -o PKG`: the inverse of `dump`.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/sha256.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

using qel_package::Application;

struct Options {
  std::string dump;
  std::string blobs;
  std::string output;
  bool no_validate = false;
};

struct PackedRecords {
  Application app;
  qel_package::WriteOptions write;
  std::optional<qel_package::Digest> digest;
};

// Reads the dump's records and its blobs' contents from `directory`, each
// checked against the name it is stored under.
std::expected<PackedRecords, Failure> read_dump(const Json& root,
                                                const std::filesystem::path& source,
                                                const std::filesystem::path& directory,
                                                const Context& context) {
  PackedRecords packed;
  bool any_zstd = false;
  try {
    namespace in = json_in;
    in::check_keys(
        root,
        {"format_version", "producer", "compiler_version", "digest", "blobs", "tiles", "inputs",
         "outputs", "weights", "host_exchange", "entry_points", "device_config_writes"},
        "");
    if (root.contains("format_version") &&
        in::u32(root, "format_version", "") != qel_package::PACKAGE_FORMAT_VERSION) {
      return std::unexpected(
          file_failure(source, fmt::format("format_version: this tool writes version {}",
                                           qel_package::PACKAGE_FORMAT_VERSION)));
    }
    if (root.contains("digest") && !root["digest"].is_null()) {
      packed.digest = in::digest(root, "digest", "");
    }
    in::shared_records(root, packed.app);
    const Json& blobs = in::array(root, "blobs", "");
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      const std::string at = fmt::format("blobs[{}]", i);
      in::check_keys(blobs[i], {"digest", "size", "codec", "stored_size"}, at);
      const qel_package::Digest digest = in::digest(blobs[i], "digest", at);
      const std::uint64_t size = in::u64(blobs[i], "size", at);
      if (blobs[i].contains("codec")) {
        const std::string codec = in::text(blobs[i], "codec", at);
        if (codec != "raw" && codec != "zstd") {
          throw JsonError{fmt::format("{}.codec: expected \"raw\" or \"zstd\"", at)};
        }
        any_zstd = any_zstd || codec == "zstd";
      }
      const auto path = directory / qel_package::hex_digest(digest);
      QEL_ASSIGN_OR_RETURN(auto content,
                           read_file(path, qel_package::DEFAULT_MAX_BLOB_SIZE, context));
      if (content.bytes().size() != size) {
        return std::unexpected(file_failure(path, fmt::format("holds {} bytes, but {} declares {}",
                                                              content.bytes().size(), at, size)));
      }
      const qel_package::Digest actual = qel_package::sha256(content.bytes());
      if (actual != digest) {
        return std::unexpected(
            file_failure(path, fmt::format("the content hashes to {}, not to its name",
                                           qel_package::hex_digest(actual))));
      }
      const auto span = content.bytes();
      const std::size_t index = packed.app.add_blob({span.begin(), span.end()});
      if (index != i) {
        return std::unexpected(
            file_failure(source, fmt::format("{}: repeats the digest of blobs[{}]", at, index)));
      }
    }
    const Json& tiles = in::array(root, "tiles", "");
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const std::string at = fmt::format("tiles[{}]", i);
      in::check_keys(
          tiles[i],
          {"physical_tile", "entry_point", "command_address", "diagnostic_address", "segments"},
          at);
      packed.app.tiles.push_back({.physical_tile = in::u32(tiles[i], "physical_tile", at),
                                  .entry_point = in::u32(tiles[i], "entry_point", at),
                                  .command_address = in::u32(tiles[i], "command_address", at),
                                  .diagnostic_address = in::u32(tiles[i], "diagnostic_address", at),
                                  .segments = in::segments(tiles[i], at)});
    }
  } catch (const JsonError& error) {
    return std::unexpected(file_failure(source, error.message));
  }
  // The writer picks each blob's codec itself; a dump without zstd blobs came
  // from a writer told not to compress.
  packed.write.compress = any_zstd;
  return packed;
}

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("JSON", options->dump, "Application as written by dump")->required();
  command.add_option("--blobs", options->blobs, "Directory holding each blob as <hex digest>")
      ->required();
  command.add_option("-o,--output", options->output, "Package file to write")->required();
  command.add_flag("--no-validate", options->no_validate,
                   "Pack records that fail the consistency checks");
  return [options, &context]() -> Outcome {
    QEL_ASSIGN_OR_RETURN(auto root, read_json_file(options->dump, context));
    QEL_ASSIGN_OR_RETURN(auto packed, read_dump(root, options->dump, options->blobs, context));
    if (packed.digest && *packed.digest != packed.app.build_digest()) {
      return std::unexpected(file_failure(
          options->dump,
          fmt::format("the records have digest {}, not the dump's {}; remove \"digest\" to pack "
                      "edited records",
                      qel_package::hex_digest(packed.app.build_digest()),
                      qel_package::hex_digest(*packed.digest))));
    }
    if (!options->no_validate) {
      if (auto valid = packed.app.validate(); !valid) {
        return std::unexpected(package_failure(options->dump, valid.error()));
      }
    }
    if (auto written = packed.app.write(std::filesystem::path(options->output), packed.write);
        !written) {
      return std::unexpected(package_failure(options->output, written.error()));
    }
    return EXIT_OK;
  };
}

}  // namespace

const CommandSpec PACK_COMMAND{"pack", "Write a package from dump's JSON and blob files", declare};

}  // namespace qelpkg
