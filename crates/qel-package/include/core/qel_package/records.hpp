// The in-memory records of an application package.
//
// Every record is a plain aggregate that owns all of its fields. Only
// `Application::blob_indices` is private: it is the digest index that
// `add_blob` and the package reader keep in step with `blobs`. Its table is
// defined in the library's sources, so this header names no hash table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <qel_package/error.hpp>
#include <qel_package/stopping_allocator.hpp>

namespace qel_package {

/// A 32-byte SHA-256 digest.
using Digest = std::array<std::uint8_t, 32>;

/// One content-addressed blob: its bytes and their SHA-256 digest.
struct Blob {
  Digest digest;
  std::vector<std::uint8_t> bytes;  // never held compressed in memory

  friend bool operator==(const Blob&, const Blob&) = default;
};

/// One loadable piece of a tile image; its file bytes come from a blob.
struct Segment {
  std::uint32_t address;
  std::uint32_t memory_size;
  std::size_t blob;  // blob index into `Application::blobs`
  std::uint64_t blob_offset;
  std::uint32_t file_size;
  std::uint32_t flags;

  friend bool operator==(const Segment&, const Segment&) = default;
};

/// The program image of one physical tile.
struct TileImage {
  std::uint32_t physical_tile;
  std::uint32_t entry_point;
  std::uint32_t command_address;
  std::uint32_t diagnostic_address;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

/// The piece of a tensor that lies on one tile.
struct RegionSlice {
  std::uint32_t tile;
  std::uint32_t tile_address;
  std::uint64_t file_offset;
  std::uint64_t size;

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

/// One named tensor and where its pieces lie.
struct Binding {
  std::string name;  // unique over inputs, outputs and weights together
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

/// One page of host memory.
struct HostPage {
  std::uint32_t index;  // unique within an application
  std::uint64_t size;

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

/// One run of bytes in one host page.
struct HostSlice {
  std::uint32_t page;
  std::uint64_t page_offset;
  std::uint64_t file_offset;
  std::uint64_t size;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

/// One call from the application to the host.
///
/// A batch-end list holds the exclusive slice index at which each transfer
/// batch ends; an empty list marks a legacy side, moved one slice per batch.
struct HostCall {
  std::string name;
  std::uint32_t command;
  std::uint32_t phases;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

/// The host memory pages and host calls of an application.
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;  // page indices, in attach order
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

/// One named entry point of the application.
struct EntryPoint {
  std::string name;
  std::uint32_t command;
  std::uint32_t external_syncs;

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

/// One device configuration register write.
struct DeviceConfigWrite {
  std::uint32_t offset;
  std::uint32_t value;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

struct WriteOptions;
struct ReadOptions;

/// Threads that `add_blobs`, `read` and `write` use when told 0: the
/// processors the process may run on, at most this many (beyond it, memory
/// bandwidth gains little and each thread holds a blob in flight). They
/// never start more than one thread per blob and per MiB of blob content.
inline constexpr unsigned MAX_DEFAULT_THREADS = 8;

/// The digest index of an application: `blobs[i].digest` to `i` for every i.
/// A handle to a table kept out of line; it copies and moves with its
/// application, and an empty index holds no table at all.
class DigestIndex {
 public:
  DigestIndex() noexcept;
  DigestIndex(const DigestIndex& other);
  DigestIndex(DigestIndex&& other) noexcept;
  DigestIndex& operator=(const DigestIndex& other);
  DigestIndex& operator=(DigestIndex&& other) noexcept;
  ~DigestIndex();

 private:
  friend struct ApplicationAccess;
  struct Table;  // defined in the library's sources (src/detail/)
  std::unique_ptr<Table> table_;
};

/// The root record of a package: one compiled application.
class Application {
 public:
  /// The `compiler_version` of a default-constructed application.
  static constexpr std::string_view DEFAULT_COMPILER_VERSION = "qel-unknown-compiler";

  std::string compiler_version{DEFAULT_COMPILER_VERSION};
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;

  /// Stores `bytes` once per SHA-256 digest and returns its blob index;
  /// equal content always yields the index of its first appearance. It
  /// never fails; `write` refuses a blob that it cannot store in `MAX_BLOB_SIZE`
  /// bytes (package_file.hpp).
  std::size_t add_blob(std::vector<std::uint8_t> bytes);
  /// `add_blob` for each of `contents` in order, hashing on up to `threads`
  /// threads (0: the default of `MAX_DEFAULT_THREADS`); returns their indices.
  std::vector<std::size_t> add_blobs(std::vector<std::vector<std::uint8_t>> contents,
                                     unsigned threads = 0);

  /// Checks the application's consistency; returns the first failure as
  /// `PackageError::Invalid`. Never changes the application.
  [[nodiscard]] std::expected<void, PackageError> validate() const;

  /// Assembles the memory image of `physical_tile` from its segments; image
  /// position 0 is the tile's lowest segment address. Never reads outside a
  /// blob or writes outside the image, whether or not `validate` passed.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, PackageError> tile_image(
      std::uint32_t physical_tile) const;

  /// SHA-256 over the canonical encoding of the records (see digest.hpp).
  [[nodiscard]] Digest build_digest() const;

  /// Encodes the application as one package message (see package_file.hpp).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, PackageError> write() const;
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, PackageError> write(
      const WriteOptions& options) const;
  /// Writes the package message to `path` atomically, as `replace_file` does
  /// (file_replace.hpp): the old file stays intact unless the new one was
  /// written completely; a path naming a device or a FIFO is refused.
  [[nodiscard]] std::expected<void, PackageError> write(const std::filesystem::path& path) const;
  [[nodiscard]] std::expected<void, PackageError> write(const std::filesystem::path& path,
                                                        const WriteOptions& options) const;

  /// Decodes a package message; hostile bytes give an error value.
  [[nodiscard]] static std::expected<Application, PackageError> read(
      std::span<const std::uint8_t> bytes);
  [[nodiscard]] static std::expected<Application, PackageError> read(
      std::span<const std::uint8_t> bytes, const ReadOptions& options);
  /// Reads and decodes the package file at `path`.
  [[nodiscard]] static std::expected<Application, PackageError> read(
      const std::filesystem::path& path);
  [[nodiscard]] static std::expected<Application, PackageError> read(
      const std::filesystem::path& path, const ReadOptions& options);

  /// Records are equal when every public field is; the digest index follows
  /// from `blobs` and takes no part.
  friend bool operator==(const Application& a, const Application& b) {
    return a.compiler_version == b.compiler_version && a.blobs == b.blobs && a.tiles == b.tiles &&
           a.inputs == b.inputs && a.outputs == b.outputs && a.weights == b.weights &&
           a.host_exchange == b.host_exchange && a.entry_points == b.entry_points &&
           a.device_config_writes == b.device_config_writes;
  }

 private:
  friend struct ApplicationAccess;

  // Digest index: maps blobs[i].digest to i for every i, and nothing else.
  DigestIndex blob_indices;
};

/// The package library's own door to the private digest index; declared
/// here, defined only inside the library's sources (src/detail/).
struct ApplicationAccess;

}  // namespace qel_package
