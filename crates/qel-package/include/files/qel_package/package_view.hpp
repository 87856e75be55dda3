// A package file read in place: its message checked exactly as
// `Application::read` checks it (the same limits, refusals, error kinds and
// texts), its records decoded, and each blob's content handed out without a
// copy: a raw blob as a span into the file's mapping, a zstd blob decoded on
// demand into a buffer of the caller's.
//
// Verification: no blob is handed out before its digest was checked. By
// default every blob is verified when the view is opened, on the read's
// threads (`ReadOptions::threads`), so `open` refuses whatever
// `Application::read` refuses, with the same error; told to verify on
// demand, `open` checks the message and records only (`Application::read`'s
// refusals less those of blob contents, which no byte of a blob was read
// for) and each blob is verified the first time it is asked for, or all at
// once by `verify`.
//
// The file under the view: a file below `ViewOptions::copy_below` bytes is
// read into memory, and nothing another process does to it afterwards
// reaches the view. A larger one is mapped private and read-only and kept
// open; the view reads its blob bytes with `pread` for verifying and
// decoding, never through the mapping, and checks the file's size before it
// hands out a span of the mapping. So another process that cuts the file
// short makes `blob` and `verify` fail with `Invalid` ("another process cut
// it short") instead of a fault; this needs no signal handler, which a
// library may not install. What the view cannot stop: a span handed out
// before the file was cut faults (SIGBUS) when its caller touches a page past
// the new end, and bytes that another process writes into the file in place
// show through the mapping, verified or not. Replacing a package the way
// `Application::write` does (a new file renamed over the old) changes
// neither: the view keeps the old file. `open` itself reads the records
// through the mapping right after checking the size, so only a file cut in
// that instant can fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include <qel_package/error.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>

namespace qel_package {

/// Files below this size (1 MiB) are read into memory rather than mapped:
/// for them a copy costs less than a mapping and cannot change under the view.
inline constexpr std::uint64_t DEFAULT_VIEW_COPY_BYTES = std::uint64_t{1} << 20;

/// How `PackageView` reads a package.
struct ViewOptions {
  /// The limits, checks, threads and progress of the read, as for
  /// `Application::read`.
  ReadOptions read = {};
  /// Verify each blob when it is first asked for (or by `verify`) instead of
  /// all of them when the view is opened.
  bool verify_on_demand = false;
  /// Files of fewer bytes are read into memory instead of mapped.
  std::uint64_t copy_below = DEFAULT_VIEW_COPY_BYTES;
};

/// A read-only view of one package. Its const functions may be called from
/// several threads at once.
class PackageView {
 public:
  /// Opens and checks the package file at `path` (regular files only, as
  /// `Application::read`).
  [[nodiscard]] static std::expected<PackageView, PackageError> open(
      const std::filesystem::path& path, const ViewOptions& options = {});
  /// Views a message in memory, which the caller keeps alive and unchanged
  /// while the view lives (an unaligned one is copied first).
  [[nodiscard]] static std::expected<PackageView, PackageError> over(
      std::span<const std::uint8_t> bytes, const ViewOptions& options = {});

  PackageView(PackageView&&) noexcept;
  PackageView& operator=(PackageView&&) noexcept;
  ~PackageView();

  /// The records. Each blob holds its digest but no bytes (`bytes` is
  /// empty): its content comes from `blob`, and `build_digest`, `validate`
  /// and `tile_image` of them would see empty blobs.
  [[nodiscard]] const Application& records() const;
  /// The application digest of the records: what `build_digest` gives for
  /// the application `Application::read` reads (which `records()` cannot
  /// give itself, holding no blob bytes).
  [[nodiscard]] Digest digest() const;
  /// The package's bytes, in the mapping or in memory (for instance for
  /// `read_package_envelope`); touching them is subject to what the file
  /// header says of a file cut short.
  [[nodiscard]] std::span<const std::uint8_t> message() const;
  /// How many blobs the package has.
  [[nodiscard]] std::size_t blob_count() const;
  /// The content size of blob `index` (below `blob_count()`).
  [[nodiscard]] std::uint64_t blob_size(std::size_t index) const;
  /// Whether blob `index` (below `blob_count()`) is stored as a zstd frame.
  [[nodiscard]] bool blob_compressed(std::size_t index) const;

  /// The content of blob `index`, verified first if it was not yet: a raw
  /// blob as a span of the package's bytes (valid while the view lives;
  /// `buffer` untouched), a zstd blob decoded into `buffer` (its memory
  /// reused when large enough) and hashed again, as a span of `buffer`. An
  /// index beyond the blobs, a damaged blob or a file cut short is an error.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, PackageError> blob(
      std::size_t index, std::vector<std::uint8_t>& buffer) const;
  /// Verifies every blob not verified yet, on the read's threads; the error
  /// is that of the first failing blob in blob order.
  [[nodiscard]] std::expected<void, PackageError> verify() const;

  /// The view's internals, defined in its source.
  struct State;

 private:
  explicit PackageView(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qel_package
