// A small application that passes `validate` and uses every kind of record,
// for the tests of the package operations to mutate.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

#include <qel_package/records.hpp>

namespace qel_package_test {

/// `count` bytes counting up from `first`, wrapping at 256.
inline std::vector<std::uint8_t> counting_bytes(std::size_t count, std::uint8_t first = 0) {
  // The running value has the type of first, std::uint8_t, so it wraps by itself: with first 7,
  // byte 248 is 255 and byte 249 is 0.
  std::vector<std::uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

/// A segment with flags 0.
inline qel_package::Segment segment(std::uint32_t address, std::uint32_t memory_size,
                                    std::uint64_t blob_offset, std::uint32_t file_size,
                                    std::size_t blob = 0) {
  // The parameters follow another order than the fields: blob comes last because it has a default.
  // segment(544, 12, 24, 8) is an extent of 12 bytes at 544 that takes bytes 24 to 31 of blob 0.
  return qel_package::Segment{.address = address,
                              .memory_size = memory_size,
                              .blob = blob,
                              .blob_offset = blob_offset,
                              .file_size = file_size,
                              .flags = 0};
}

/// Blob 0 holds 64 counting bytes and blob 1 32 bytes from 100. Tile 3 loads
/// two segments from blob 0, tile 7 one from blob 1. Host page 1 (64 bytes)
/// holds the command location, page 2 (100 bytes) the slices of call "fetch",
/// whose five inputs go in batches [2, 5] and whose output ends at byte 100.
inline qel_package::Application sample_application() {
  using namespace qel_package;
  Application app;
  app.compiler_version = "qelc 4.2.0";
  // A segment names its blob by position, so the order of these two calls decides which bytes the
  // tiles load.
  app.add_blob(counting_bytes(64));
  app.add_blob(counting_bytes(32, 100));
  // Tile 3 occupies 512..528 and 544..556, with a gap of 16 between; its second extent is 4 bytes
  // longer than its file bytes. Tile 7 takes the whole of blob 1 and has 16 bytes without file
  // data.
  app.tiles = {
      TileImage{.physical_tile = 3,
                .entry_point = 0x40,
                .command_address = 0x80,
                .diagnostic_address = 0xc0,
                .segments = {Segment{.address = 512,
                                     .memory_size = 16,
                                     .blob = 0,
                                     .blob_offset = 4,
                                     .file_size = 16,
                                     .flags = 5},
                             Segment{.address = 544,
                                     .memory_size = 12,
                                     .blob = 0,
                                     .blob_offset = 40,
                                     .file_size = 8,
                                     .flags = 6}}},
      TileImage{.physical_tile = 7,
                .entry_point = 0x44,
                .command_address = 0x84,
                .diagnostic_address = 0xc4,
                .segments = {Segment{.address = 0,
                                     .memory_size = 48,
                                     .blob = 1,
                                     .blob_offset = 0,
                                     .file_size = 32,
                                     .flags = 0}}},
  };
  // Six f32 values of 4 bytes make the 24 bytes of the slice.
  app.inputs = {Binding{
      .name = "image",
      .dtype = "f32",
      .shape = {2, 3},
      .slices = {RegionSlice{.tile = 3, .tile_address = 1024, .file_offset = 0, .size = 24}}}};
  app.outputs = {Binding{
      .name = "logits",
      .dtype = "f16",
      .shape = {10},
      .slices = {RegionSlice{.tile = 7, .tile_address = 128, .file_offset = 0, .size = 20}}}};
  // The 16 bytes of the 4 by 4 i8 array are split over both tiles; the second slice continues at
  // file offset 8, where the first ends.
  app.weights = {Binding{
      .name = "w0",
      .dtype = "i8",
      .shape = {4, 4},
      .slices = {RegionSlice{.tile = 3, .tile_address = 2048, .file_offset = 0, .size = 8},
                 RegionSlice{.tile = 7, .tile_address = 256, .file_offset = 8, .size = 8}}}};
  // Batch ends are cumulative slice counts: [2, 5] puts inputs 0 and 1 in the first batch and 2 to
  // 4 in the second, and the last end has to equal the number of inputs. The output has no batch
  // ends, which `validate` accepts.
  HostCall fetch{.name = "fetch",
                 .command = 1,
                 .phases = 2,
                 .inputs = {},
                 .outputs = {HostSlice{.page = 2, .page_offset = 96, .file_offset = 0, .size = 4}},
                 .invocations = 1,
                 .input_batch_ends = {2, 5},
                 .output_batch_ends = {}};
  // Input i starts at byte 10 * i of page 2, so the five take bytes 0 to 49 and stay clear of the
  // output at 96.
  for (std::uint64_t i = 0; i < 5; ++i) {
    fetch.inputs.push_back(
        HostSlice{.page = 2, .page_offset = 10 * i, .file_offset = 10 * i, .size = 10});
  }
  app.host_exchange.startup_mark = 9;
  // This is a page's index field, not its position in pages: index 1 is pages[0], and pages[1] is
  // the page the slices use.
  app.host_exchange.command_page = 1;
  app.host_exchange.command_offset = 8;
  app.host_exchange.pages = {HostPage{.index = 1, .size = 64}, HostPage{.index = 2, .size = 100}};
  app.host_exchange.attach_order = {2, 1};
  app.host_exchange.calls = {std::move(fetch)};
  app.entry_points = {EntryPoint{.name = "main", .command = 1, .external_syncs = 0}};
  // Register offsets have to differ, since `validate` refuses a repeated one.
  app.device_config_writes = {DeviceConfigWrite{.offset = 0x10, .value = 1},
                              DeviceConfigWrite{.offset = 0x14, .value = 2}};
  return app;
}

}  // namespace qel_package_test
