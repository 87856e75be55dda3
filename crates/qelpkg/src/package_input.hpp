// Reading and writing package files: the tool takes a package in through
// `Application::read` or `PackageView` (which share the reader that is fuzzed
// against hostile bytes), and puts one out only through `Application::write`.
// "-" is the standard input or output.
#pragma once

#include <expected>
#include <filesystem>

#include <qel_package/package_envelope.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/package_view.hpp>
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

/// Where a package comes from: a regular file that a view maps, or the
/// bytes the tool read of anything else (the standard input, /dev/stdin).
struct PackageInput {
  std::filesystem::path path;
  bool mapped = false;
  FileBytes bytes;  // empty when mapped
};

/// The input of the package at `path`; a file the tool cannot read fails as
/// `read_file` does.
[[nodiscard]] std::expected<PackageInput, Failure> open_package_input(
    const std::filesystem::path& path, const Context& context);

/// A view of `input` with `options`.
[[nodiscard]] std::expected<qel_package::PackageView, qel_package::PackageError> view_input(
    const PackageInput& input, const qel_package::ViewOptions& options);

/// A package viewed in place, with the input it views.
struct ViewedPackage {
  PackageInput input;
  qel_package::PackageView view;
};

/// Opens the package at `path` (or the standard input for "-") as a view with
/// `options`; a file the tool cannot read fails as `read_file` does.
[[nodiscard]] std::expected<ViewedPackage, Failure> view_package(
    const std::filesystem::path& path, const qel_package::ViewOptions& options,
    const Context& context);

/// The envelope of a package that `view_package` accepted.
[[nodiscard]] std::expected<qel_package::PackageEnvelope, Failure> load_envelope(
    const std::filesystem::path& path, const ViewedPackage& package);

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
