// Reading input files whole and writing output files atomically. The path
// "-" names the standard input of a reader and the standard output of a
// writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

/// True for "-", the path of the standard input or output.
[[nodiscard]] bool is_standard_stream(const std::filesystem::path& path);

/// "<path>: <message>", the form of every failure about one file; "-" is
/// shown as "standard input".
[[nodiscard]] Failure file_failure(const std::filesystem::path& path, std::string_view message);
/// The failure of a package library operation on `path`.
[[nodiscard]] Failure package_failure(const std::filesystem::path& path,
                                      const qel_package::PackageError& error);
/// The failure of writing the output `path`: an operating-system error as
/// "cannot write output file: <reason>", any other as `package_failure`.
[[nodiscard]] Failure output_failure(const std::filesystem::path& path,
                                     const qel_package::PackageError& error);

/// The whole file at `path`, called `what` in a failure ("cannot read input
/// file: No such file or directory ..."). A file larger than `max_size` is
/// refused before anything is allocated; anything but a regular file is
/// refused without waiting on it, except the standard input ("-", or a path
/// such as /dev/stdin that leads to it), which is read to its end when it is
/// a pipe, and refused when it is a terminal. Shows progress for a large file.
[[nodiscard]] std::expected<FileBytes, Failure> read_file(const std::filesystem::path& path,
                                                          std::uint64_t max_size,
                                                          const Context& context,
                                                          std::string_view what = "input file");

/// Refuses, before any work, an output that cannot be written: "-" when the
/// standard output is a terminal (binary data would garble it; usage
/// status), and an existing path that is not a regular file (a device, FIFO
/// or directory, which stays as it is).
[[nodiscard]] std::expected<void, Failure> check_output(const std::filesystem::path& path);

/// Refuses an output that is the input file itself, compared by device and
/// inode, so that symbolic and hard links count; "-" compares the standard
/// input or output. `what` names the input in the refusal.
[[nodiscard]] std::expected<void, Failure> check_not_input(const std::filesystem::path& input,
                                                           const std::filesystem::path& output,
                                                           std::string_view what = "input package");

/// Writes `bytes` to `path` as the package writer replaces a file
/// (`qel_package::replace_file`): a failure or a kill leaves no partial file
/// behind and any old file intact; a symlink's target is replaced, and an
/// existing file keeps its mode. "-" writes them to the standard output.
[[nodiscard]] std::expected<void, Failure> write_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes);

/// Bytes placed at `offset` of an output that is zero elsewhere.
struct Extent {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

/// The content of a file of `size` bytes: zeros, with each of `extents`
/// placed over them in order (a later extent overwrites an earlier one where
/// they meet). Every extent must end within `size`.
struct SparseContent {
  std::uint64_t size = 0;
  std::vector<Extent> extents;
};

/// Passes `content` to `sink` front to back, in pieces of at most 8 MiB;
/// stops when `sink` returns false. Memory stays bounded however large the
/// content: zero runs come from one shared buffer.
void stream_content(const SparseContent& content,
                    const std::function<bool(std::span<const std::uint8_t>)>& sink);

/// Writes `content` to `path` with the guarantees of `write_file`, leaving
/// holes where it is zero between its extents, so that a large image of
/// little content costs little disk, time and memory. "-" streams it to the
/// standard output instead.
[[nodiscard]] std::expected<void, Failure> write_sparse_file(const std::filesystem::path& path,
                                                             const SparseContent& content);

}  // namespace qelpkg
