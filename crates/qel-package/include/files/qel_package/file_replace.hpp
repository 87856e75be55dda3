// Replacing a file atomically, the way the package writer does it, for tools
// that write other outputs (images, load packets, reports) beside packages.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include <qel_package/error.hpp>

namespace qel_package {

/// Replaces the file at `path` with `bytes`: a temporary file in the same
/// directory (unnamed until complete, so a killed writer leaves nothing),
/// synced, renamed over `path`, and the directory synced. A symbolic link at
/// `path` stays and the file it leads to is replaced; an existing file keeps
/// its permission bits. A failure before the rename leaves any old file
/// intact and no temporary behind; it is returned as an error value (`Io`,
/// or `Invalid` for a path that names no file or names one that is not a
/// regular file, such as a device or a FIFO, which is left as it is).
[[nodiscard]] std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes);

}  // namespace qel_package
