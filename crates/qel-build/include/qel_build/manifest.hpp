// Build manifests: which ELF executable each tile runs, and the application's
// other records; and the package they build.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <qel_build/error.hpp>
#include <qel_package/records.hpp>

namespace qel_build {

/// A tile address: a number, or the name of a symbol of the tile's program.
using TileAddress = std::variant<std::uint64_t, std::string>;

/// One tile of a manifest.
struct ManifestTile {
  std::uint32_t physical_tile = 0;
  std::filesystem::path elf;  // as given; a relative path is taken from `Manifest::base_dir`
  TileAddress command_address = std::uint64_t{0};
  TileAddress diagnostic_address = std::uint64_t{0};

  friend bool operator==(const ManifestTile&, const ManifestTile&) = default;
};

/// What a package is built from: its tiles, and the records that are neither
/// tiles nor blobs (compiler version, bindings, host exchange, entry points,
/// configuration writes) in `records`, whose `tiles` and `blobs` stay empty.
struct Manifest {
  std::vector<ManifestTile> tiles;
  qel_package::Application records;
  std::filesystem::path base_dir;  // where relative ELF paths start

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

/// Parses the JSON form of a manifest. An address given as a string is a
/// number when the whole string is one (`0x` hex or decimal), else a symbol
/// name. A field missing, mistyped or unknown is `Invalid` naming its path.
[[nodiscard]] std::expected<Manifest, BuildError> parse_manifest(
    std::string_view json, const std::filesystem::path& base_dir);

/// Reads and parses the manifest file at `path`; ELF paths start at its directory.
[[nodiscard]] std::expected<Manifest, BuildError> read_manifest(const std::filesystem::path& path);

/// Builds the application: per tile, every load segment of its program as a
/// segment whose file bytes are a blob (identical ones stored once; a program
/// several tiles name is read once), the entry point `e_entry`, the addresses
/// resolved. The result passed `validate` (else `Package`). `threads` as for
/// `Application::add_blobs` (0: the machine's).
[[nodiscard]] std::expected<qel_package::Application, BuildError> build_application(
    const Manifest& manifest, unsigned threads = 0);

}  // namespace qel_build
