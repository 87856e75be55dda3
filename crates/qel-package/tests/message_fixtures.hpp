// Fixtures for the tests of package messages: records that use every field
// with extreme values, and a way to break one pointer of a built message.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <qel_package/schema/application.capnp.h>
#include <qel_package/records.hpp>

namespace qel_package_test {

inline constexpr std::uint32_t MAX32 = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

/// A list pointer whose target lies far past the end of any test message.
inline constexpr std::uint64_t OUT_OF_BOUNDS_LIST =
    (std::uint64_t{0x1fffffff} << 2) | 1 | (std::uint64_t{5} << 32) | (std::uint64_t{1} << 35);
/// A struct pointer where a list or text is expected.
inline constexpr std::uint64_t STRUCT_POINTER = std::uint64_t{1} << 32;

/// Overwrites pointer `index` of the struct behind `builder` with `pointer`.
/// The pointer section starts right after the data section.
template <typename Builder>
void break_pointer(Builder builder, unsigned index, std::uint64_t pointer) {
  capnp::AnyStruct::Builder any(std::move(builder));
  auto data = any.getDataSection();
  std::memcpy(data.end() + sizeof(std::uint64_t) * index, &pointer, sizeof pointer);
}

/// A written package whose bytes a test patches at the addresses that a
/// reader finds in them: fields, pointers, text and blob bytes.
class PackageBytes {
 public:
  explicit PackageBytes(std::vector<std::uint8_t> written) : bytes(std::move(written)) {}

  /// The root of the current bytes; valid until the bytes change size.
  qel_package::schema::Application::Reader root() {
    reader_.reset();
    const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                                bytes.size() / sizeof(capnp::word));
    capnp::ReaderOptions options;
    options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
    reader_.emplace(words, options);
    return reader_->getRoot<qel_package::schema::Application>();
  }

  /// Overwrites the bytes at `at`, an address inside `bytes`, with `value`.
  template <typename T>
  void patch(const void* at, T value) {
    const auto offset =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - bytes.data());
    ASSERT_LE(offset + sizeof value, bytes.size());
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
  /// Overwrites the data field at `byte_offset` of the struct behind `reader`.
  template <typename Reader, typename T>
  void patch_field(Reader reader, std::size_t byte_offset, T value) {
    const capnp::AnyStruct::Reader any(std::move(reader));
    patch(any.getDataSection().begin() + byte_offset, value);
  }
  /// Overwrites pointer `index` of the struct behind `reader`.
  template <typename Reader>
  void patch_pointer(Reader reader, unsigned index, std::uint64_t pointer) {
    const capnp::AnyStruct::Reader any(std::move(reader));
    patch(any.getDataSection().end() + sizeof(std::uint64_t) * index, pointer);
  }

  std::vector<std::uint8_t> bytes;

 private:
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

/// Tiles, bindings and a host exchange that use every field, with the
/// largest values, empty and long texts, empty lists and non-ASCII names.
/// Distinct values in every field show a field mapped to the wrong place.
inline qel_package::TileImage extreme_tile() {
  using namespace qel_package;
  return TileImage{
      .physical_tile = MAX32,
      .entry_point = 0x1234'5678,
      .command_address = 0x9abc'def0,
      .diagnostic_address = MAX32 - 1,
      .segments = {Segment{.address = MAX32 - 2,
                           .memory_size = MAX32 - 3,
                           .blob = 7,
                           .blob_offset = MAX64,
                           .file_size = MAX32 - 4,
                           .flags = MAX32 - 5},
                   Segment{.address = 0,
                           .memory_size = 0,
                           .blob = MAX32,
                           .blob_offset = 0,
                           .file_size = 0,
                           .flags = 0}},
  };
}

inline std::vector<qel_package::TileImage> extreme_tiles() {
  using namespace qel_package;
  return {extreme_tile(), TileImage{.physical_tile = 0,
                                    .entry_point = 0,
                                    .command_address = 0,
                                    .diagnostic_address = 0,
                                    .segments = {}}};
}

inline std::vector<qel_package::Binding> extreme_bindings() {
  using namespace qel_package;
  return {
      Binding{.name = "Gewichte für Schicht 3 — 重み",
              .dtype = std::string(1000, 'q'),
              .shape = {MAX32, 0, 1, 2},
              .slices = {RegionSlice{.tile = MAX32,
                                     .tile_address = MAX32 - 1,
                                     .file_offset = MAX64,
                                     .size = MAX64 - 1},
                         RegionSlice{.tile = 1, .tile_address = 2, .file_offset = 3, .size = 4}}},
      Binding{.name = std::string("embedded\0nul", 12), .dtype = "", .shape = {}, .slices = {}}};
}

inline qel_package::HostExchange extreme_host_exchange() {
  using namespace qel_package;
  HostExchange host;
  host.startup_mark = MAX32;
  host.command_page = MAX32 - 1;
  host.command_offset = MAX64;
  host.pages = {HostPage{.index = MAX32, .size = MAX64}, HostPage{.index = 0, .size = 0}};
  host.attach_order = {MAX32, 0, 17};
  host.calls = {
      HostCall{.name = "empfange Ergebnisse ✓",
               .command = MAX32,
               .phases = MAX32 - 1,
               .inputs = {HostSlice{.page = MAX32,
                                    .page_offset = MAX64,
                                    .file_offset = MAX64 - 1,
                                    .size = MAX64 - 2},
                          HostSlice{.page = 1, .page_offset = 2, .file_offset = 3, .size = 4}},
               .outputs = {HostSlice{.page = 5, .page_offset = 6, .file_offset = 7, .size = 8}},
               .invocations = MAX32 - 2,
               // Batch ends that do not fit the slices: the mapping carries them as they are.
               .input_batch_ends = {9, 1, MAX32},
               .output_batch_ends = {}},
      HostCall{.name = "",
               .command = 0,
               .phases = 0,
               .inputs = {},
               .outputs = {},
               .invocations = 0,
               .input_batch_ends = {},
               .output_batch_ends = {3}},
  };
  return host;
}

/// `count` bytes that no compressor can shrink (xorshift from `seed`).
inline std::vector<std::uint8_t> noise(std::size_t count, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(count);
  std::uint64_t state = seed * 0x9e3779b97f4a7c15u + 1;
  for (std::size_t i = 0; i < count; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<std::uint8_t>(state >> 56);
  }
  return bytes;
}

/// An application that uses every record field with extreme values; it does
/// not pass `validate`. Blob 0 is empty, blob 1 compresses well, blob 2 not at all.
inline qel_package::Application extreme_application() {
  using namespace qel_package;
  Application app;
  app.compiler_version = "qelc 9.9 — Übersetzer\t" + std::string(300, 'v');
  app.add_blob({});
  app.add_blob(std::vector<std::uint8_t>(65536, 0x5a));
  app.add_blob(noise(4096, 1));
  app.tiles = extreme_tiles();
  app.inputs = extreme_bindings();
  app.outputs = {Binding{.name = "Ausgabe", .dtype = "bf16", .shape = {1}, .slices = {}}};
  app.host_exchange = extreme_host_exchange();
  app.entry_points = {EntryPoint{.name = "main", .command = MAX32, .external_syncs = MAX32 - 1},
                      EntryPoint{.name = "", .command = 0, .external_syncs = 0},
                      EntryPoint{.name = "開始", .command = 1, .external_syncs = 2}};
  app.device_config_writes = {DeviceConfigWrite{.offset = MAX32, .value = MAX32 - 1},
                              DeviceConfigWrite{.offset = 0, .value = 0}};
  return app;
}

}  // namespace qel_package_test
