// Reading and writing package files: the only way the tool takes a package
// in is `Application::read`, the reader that is fuzzed against hostile bytes,
// and the only way it puts one out is `Application::write`. "-" is the
// standard input or output.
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

/// Reads and decodes the package at `path` (or the standard input for "-")
/// with `options`.
[[nodiscard]] std::expected<LoadedPackage, Failure> load_package(
    const std::filesystem::path& path, const qel_package::ReadOptions& options,
    const Context& context);

/// The envelope of a package that `load_package` accepted.
[[nodiscard]] std::expected<qel_package::PackageEnvelope, Failure> load_envelope(
    const std::filesystem::path& path, const LoadedPackage& package);

/// Writes `app` with `options` to `path` atomically, or to the standard
/// output for "-" (refused when that is a terminal).
[[nodiscard]] std::expected<void, Failure> write_package(const qel_package::Application& app,
                                                         const std::filesystem::path& path,
                                                         const qel_package::WriteOptions& options);

/// Read options for inspection: every check of the bytes, but no `validate`,
/// and a message without a digest is read.
[[nodiscard]] qel_package::ReadOptions inspection_options();

}  // namespace qelpkg
