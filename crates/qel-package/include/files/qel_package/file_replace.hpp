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
/// directory, synced, renamed over `path`, and the directory synced. A
/// symbolic link at `path` stays and the file it leads to is replaced; an
/// existing file keeps its permission bits. A failure before the rename
/// leaves any old file intact and no temporary behind; it is returned as an
/// error value: `Io`, also for a path that is not a regular file (a
/// directory, a device or a FIFO, left as it is; the text says "not a
/// regular file"), or `Invalid` for a path that names no file. A writer
/// killed before the rename may leave its temporary, `.NAME.tmp-PID-RANDOM`
/// beside the target; the next write of the same target removes it once
/// that process is gone, and never the file of a writer that still runs.
[[nodiscard]] std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes);

}  // namespace qel_package
