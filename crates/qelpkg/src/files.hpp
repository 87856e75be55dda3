// Reading input files whole and writing output files atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include <qel_package/error.hpp>

#include "tool.hpp"

namespace qelpkg {

/// Owned bytes in 8-byte-aligned memory, as message readers want them.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(std::size_t size);
  [[nodiscard]] std::span<std::uint8_t> bytes() { return {data(), size_}; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data(), size_}; }

 private:
  [[nodiscard]] std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(words_.get()); }
  std::unique_ptr<std::uint64_t[]> words_;
  std::size_t size_ = 0;
};

/// "<path>: <message>", the form of every failure about one file.
[[nodiscard]] Failure file_failure(const std::filesystem::path& path, std::string_view message);
/// The failure of a package library operation on `path`.
[[nodiscard]] Failure package_failure(const std::filesystem::path& path,
                                      const qel_package::PackageError& error);

/// The whole file at `path`; a file larger than `max_size` is refused before
/// anything is allocated, and anything but a regular file is refused without
/// waiting on it. Shows progress for a large file.
[[nodiscard]] std::expected<FileBytes, Failure> read_file(const std::filesystem::path& path,
                                                          std::uint64_t max_size,
                                                          const Context& context);

/// Writes `bytes` to `path` as the package writer replaces a file
/// (`qel_package::replace_file`): a failure or a kill leaves no partial file
/// behind and any old file intact; a symlink's target is replaced, and an
/// existing file keeps its mode.
[[nodiscard]] std::expected<void, Failure> write_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace qelpkg
