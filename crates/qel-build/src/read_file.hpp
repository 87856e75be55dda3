// Reading an input file whole, refusing what is not a regular file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include <qel_driver/error.hpp>

namespace qel_build::detail {

/// The bytes of the regular file at `path`, at most `max_size` of them. An
/// operating-system failure is `Io` with `operation` (static text); a FIFO,
/// device or directory, or a larger file, is `Invalid` before anything is read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, qel_driver::DriverError> read_whole_file(
    const std::filesystem::path& path, std::uint64_t max_size, std::string_view operation);

}  // namespace qel_build::detail
