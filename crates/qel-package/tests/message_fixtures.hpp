// Fixtures for the tests of package messages: records that use every field
// with extreme values, and a way to break one pointer of a built message.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <capnp/any.h>

#include <qel_package/records.hpp>

namespace qel_package_test {

inline constexpr std::uint32_t MAX32 = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

/// A list pointer whose target lies far past the end of any test message.
inline constexpr std::uint64_t OUT_OF_BOUNDS_LIST = (std::uint64_t{0x1fffffff} << 2) | 1 |
                                                    (std::uint64_t{5} << 32) |
                                                    (std::uint64_t{1} << 35);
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
  return {extreme_tile(),
          TileImage{.physical_tile = 0,
                    .entry_point = 0,
                    .command_address = 0,
                    .diagnostic_address = 0,
                    .segments = {}}};
}

inline std::vector<qel_package::Binding> extreme_bindings() {
  using namespace qel_package;
  return {Binding{.name = "Gewichte für Schicht 3 — 重み",
                  .dtype = std::string(1000, 'q'),
                  .shape = {MAX32, 0, 1, 2},
                  .slices = {RegionSlice{.tile = MAX32,
                                         .tile_address = MAX32 - 1,
                                         .file_offset = MAX64,
                                         .size = MAX64 - 1},
                             RegionSlice{.tile = 1, .tile_address = 2, .file_offset = 3, .size = 4}}},
          Binding{.name = "", .dtype = "", .shape = {}, .slices = {}}};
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

}  // namespace qel_package_test
