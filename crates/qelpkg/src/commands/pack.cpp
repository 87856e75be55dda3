// `pack JSON --blobs DIR -o PKG`: the inverse of `dump`.

#include <system_error>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/sha256.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

using qel_package::Application;

/// A blob stored raw holds at most this: its declared size refuses a larger
/// one before its file is read. A blob the package stored as zstd may hold
/// more; the writer refuses it only if its frame does not fit.
using qel_package::MAX_BLOB_SIZE;

struct Options {
  std::string dump;
  std::string blobs;
  std::string output;
  bool no_validate = false;
  bool json = false;
};

struct PackedRecords {
  Application app;
  qel_package::WriteOptions write;
  std::optional<qel_package::Digest> digest;
};

/// A blob as the dump lists it; its content is read from its file later.
struct DeclaredBlob {
  qel_package::Digest digest;
  std::uint64_t size = 0;
};

// Reads the content of each of `blobs` from `directory`, where it is stored
// under its digest's name, and checks it against that name. A file of
// another size than declared is refused before it is read.
std::expected<void, Failure> read_blobs(const std::vector<DeclaredBlob>& blobs,
                                        const std::filesystem::path& source,
                                        const std::filesystem::path& directory, Application& app,
                                        const Context& context) {
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const auto& [digest, size] = blobs[i];
    const auto path = directory / qel_package::hex_digest(digest);
    const auto wrong_size = [&](std::uint64_t actual) {
      return std::unexpected(file_failure(
          path, fmt::format("holds {} bytes, but blobs[{}] declares {}", actual, i, size)));
    };
    std::error_code error;
    if (const std::uintmax_t actual = std::filesystem::file_size(path, error);
        !error && actual != size) {
      return wrong_size(actual);
    }
    // The declared size also bounds the read of a file that grows meanwhile.
    QEL_ASSIGN_OR_RETURN(auto content, read_file(path, size, context));
    if (content.bytes().size() != size) return wrong_size(content.bytes().size());
    const qel_package::Digest actual = qel_package::sha256(content.bytes());
    if (actual != digest) {
      return std::unexpected(
          file_failure(path, fmt::format("the content hashes to {}, not to its name",
                                         qel_package::hex_digest(actual))));
    }
    const auto span = content.bytes();
    const std::size_t index = app.add_blob({span.begin(), span.end()});
    if (index != i) {
      return std::unexpected(file_failure(
          source, fmt::format("blobs[{}]: repeats the digest of blobs[{}]", i, index)));
    }
  }
  return {};
}

// Reads the dump's records, then its blobs' contents from `directory`: every
// field, blob sizes included, is checked before any blob file is read.
std::expected<PackedRecords, Failure> read_dump(const Json& root,
                                                const std::filesystem::path& source,
                                                const std::filesystem::path& directory,
                                                const Context& context) {
  PackedRecords packed;
  std::vector<DeclaredBlob> declared;
  bool any_zstd = false;
  try {
    namespace in = json_in;
    in::check_keys(
        root,
        {"format", "format_version", "producer", "compiler_version", "digest", "blobs", "tiles",
         "inputs", "outputs", "weights", "host_exchange", "entry_points", "device_config_writes"},
        "");
    if (root.contains("format") && in::u32(root, "format", "") != JSON_DOCUMENT_FORMAT) {
      return std::unexpected(file_failure(
          source,
          fmt::format("format: this tool reads documents of format {}", JSON_DOCUMENT_FORMAT)));
    }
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
      const DeclaredBlob blob{.digest = in::digest(blobs[i], "digest", at),
                              .size = in::u64(blobs[i], "size", at)};
      const bool stored_compressed = blobs[i].contains("codec") && blobs[i]["codec"].is_string() &&
                                     blobs[i]["codec"].get<std::string>() == "zstd";
      if (blob.size > MAX_BLOB_SIZE && !stored_compressed) {
        throw JsonError{fmt::format("{}.size: {} bytes, more than the {} a blob stored raw holds",
                                    at, blob.size, MAX_BLOB_SIZE)};
      }
      if (blobs[i].contains("codec")) {
        const std::string codec = in::text(blobs[i], "codec", at);
        if (codec != "raw" && codec != "zstd") {
          throw JsonError{fmt::format("{}.codec: expected \"raw\" or \"zstd\"", at)};
        }
        any_zstd = any_zstd || codec == "zstd";
      }
      declared.push_back(blob);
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
  QEL_TRY(read_blobs(declared, source, directory, packed.app, context));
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
  command
      .add_option("-o,--output", options->output, "Package file to write (- for standard output)")
      ->required();
  command.add_flag("--no-validate", options->no_validate,
                   "Pack records that fail the consistency checks");
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    return with_json_failure(options->json, context, [&]() -> Outcome {
      const std::filesystem::path output(options->output);
      if (options->json && is_standard_stream(output)) {
        return usage("--json needs -o FILE: the standard output carries the package");
      }
      QEL_TRY(check_output(output));
      QEL_ASSIGN_OR_RETURN(auto root, read_json_file(options->dump, context));
      QEL_ASSIGN_OR_RETURN(auto packed, read_dump(root, options->dump, options->blobs, context));
      const qel_package::Digest digest = packed.app.build_digest();
      if (packed.digest && *packed.digest != digest) {
        return std::unexpected(file_failure(
            options->dump,
            fmt::format("the records have digest {}, not the dump's {}; remove \"digest\" to pack "
                        "edited records",
                        qel_package::hex_digest(digest), qel_package::hex_digest(*packed.digest))));
      }
      if (!options->no_validate) {
        if (auto valid = packed.app.validate(); !valid) {
          return std::unexpected(package_failure(options->dump, valid.error()));
        }
      }
      QEL_TRY(write_package(packed.app, output, packed.write));
      report_written(context, options->json, output, qel_package::hex_digest(digest));
      return EXIT_OK;
    });
  };
}

}  // namespace

const CommandSpec PACK_COMMAND{"pack", "Write a package from dump's JSON and blob files", declare};

}  // namespace qelpkg
