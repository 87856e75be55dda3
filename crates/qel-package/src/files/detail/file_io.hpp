// Package bytes in files: read whole into aligned memory, replaced atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <capnp/common.h>

#include <qel_package/error.hpp>

#include <qel_internal/huge_pages.hpp>

namespace qel_package::detail {

/// Owned bytes in 8-byte-aligned memory, as Cap'n Proto's readers require.
class WordBuffer {
 public:
  /// Room for `size` bytes, rounded up to whole words, on huge pages when
  /// large; not zeroed.
  explicit WordBuffer(std::size_t size)
      : words_(std::make_unique_for_overwrite<capnp::word[]>((size + 7) / 8)), size_(size) {
    qel_internal::advise_huge_pages(words_.get(), size);
  }

  /// The `size` bytes, from the start of the first word.
  [[nodiscard]] std::span<std::uint8_t> bytes() {
    return {reinterpret_cast<std::uint8_t*>(words_.get()), size_};
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(words_.get()), size_};
  }

 private:
  std::unique_ptr<capnp::word[]> words_;
  std::size_t size_;
};

/// The whole file at `path`, read with one allocation of its size. It is
/// opened without blocking and must be a regular file (a directory is `Io`
/// EISDIR, a FIFO, socket or device `Io` EINVAL, both saying "not a regular
/// file" with the path). A file
/// larger than `max_size` is refused before anything is allocated, and one
/// that ends before its size or goes on beyond it while it is read (another
/// process truncated or extended it) is `Invalid`.
[[nodiscard]] std::expected<WordBuffer, PackageError> read_whole_file(
    const std::filesystem::path& path, std::uint64_t max_size);

/// A package file's bytes for reading in place: a file of `copy_below` bytes
/// or more is mapped (private, read-only) and kept open, a smaller one is
/// read into memory as `read_whole_file` reads it. Another process may cut a
/// mapped file short while it is mapped; touching a page past its new end
/// then faults, so the readers of this library read a mapped file's blob
/// bytes with `pread` (`fd()`) and check its size (`check_size`) before they
/// hand out bytes of the mapping.
class MappedFile {
 public:
  /// The file at `path`, with the checks and errors of `read_whole_file`
  /// (regular files only, at most `max_size` bytes).
  [[nodiscard]] static std::expected<MappedFile, PackageError> open(
      const std::filesystem::path& path, std::uint64_t max_size, std::uint64_t copy_below);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  /// The file's bytes as they were when it was opened, 8-byte aligned.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  /// The open file of a mapping; -1 for a file read into memory.
  [[nodiscard]] int fd() const { return fd_; }
  /// The path the file was opened by, for error texts.
  [[nodiscard]] const std::string& path() const { return path_; }
  /// Refuses (`Invalid`) a mapped file that is now shorter than its mapping.
  [[nodiscard]] std::expected<void, PackageError> check_size() const;

 private:
  MappedFile() = default;
  void release() noexcept;

  std::optional<WordBuffer> copy_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;
  int fd_ = -1;
  std::string path_;
};

/// How `replace_file` makes its temporary file.
struct ReplaceOptions {
  /// Start with an unnamed file (`O_TMPFILE`) where the file system has
  /// them; false, or a file system without them, takes a named one.
  bool unnamed_temporary = true;
  /// Called when the temporary file is complete and named, just before it
  /// is renamed over the target: lets a test stop or kill the writer there.
  std::function<void()> before_rename;
};

/// Replaces the file at `path` with `bytes`: writes a temporary file in the
/// same directory (unnamed until it is complete, where the file system has
/// them), syncs it, renames it over `path` and syncs the directory. A
/// symbolic link at `path` stays: the file it leads to is replaced. An
/// existing file keeps its permission bits; one that is not a regular file
/// is `Io` (EISDIR for a directory, EINVAL for a device or a FIFO, saying
/// "not a regular file") and stays. A failure before the rename removes the
/// temporary file and leaves any old file intact; a failed sync of the
/// directory after it leaves the new file. A named temporary file,
/// `.NAME.tmp-PID-RANDOM`, is locked by its writer while it lives; one that
/// a killed writer left is removed by the next write of the same target once
/// its process is gone.
[[nodiscard]] std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes,
                                                             const ReplaceOptions& options = {});

}  // namespace qel_package::detail
