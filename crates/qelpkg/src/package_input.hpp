// Reading package files: the only way the tool takes a package in is
// `Application::read`, the reader that is fuzzed against hostile bytes.
#pragma once

#include <expected>
#include <filesystem>

#include <qel_package/package_envelope.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>

#include "files.hpp"
#include "tool.hpp"

namespace qelpkg {

/// A package read from a file, with the file's bytes kept for the envelope.
struct LoadedPackage {
  FileBytes file;
  qel_package::Application app;
};

/// Reads and decodes the package at `path` with `options`.
[[nodiscard]] std::expected<LoadedPackage, Failure> load_package(
    const std::filesystem::path& path, const qel_package::ReadOptions& options,
    const Context& context);

/// The envelope of a package that `load_package` accepted.
[[nodiscard]] std::expected<qel_package::PackageEnvelope, Failure> load_envelope(
    const std::filesystem::path& path, const LoadedPackage& package);

/// Read options for inspection: every check of the bytes, but no `validate`,
/// and a message without a digest is read.
[[nodiscard]] qel_package::ReadOptions inspection_options();

}  // namespace qelpkg
