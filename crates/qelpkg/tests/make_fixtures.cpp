// Writes the packages and profiles that the command tests run the tool on,
// into the directory named by the first argument.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <qel_package/package_file.hpp>
#include <qel_package/profile_summary.hpp>
#include <qel_package/records.hpp>

namespace {

using namespace qel_package;

// Builds one small application in memory and writes it, together with altered copies, as package
// files; four profile messages built directly with Cap'n Proto follow. The variants start as
// copies of the sample or of an earlier variant, so two files differ only by the edits made
// between them. Those edits reach into tiles, segments, blobs and calls by list position and
// therefore depend on the order in which the sample lists them. The writers return a bool that is
// gathered into the exit status.
std::vector<std::uint8_t> counting(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Tiles 3 and 7; blob 0 (64 counting bytes) raw, blob 1 (4 KiB of a short
// pattern) compresses; a host call "fetch" whose five inputs go in batches
// [2, 5] and whose one output overlaps the last input.
Application sample() {
  Application app;
  app.compiler_version = "qelc 4.2.0";
  // Segments name blobs by index, so the order of the two add_blob calls matters: this is blob 0
  // and the pattern is blob 1. Each byte equals its own offset, which makes a slice easy to
  // recognise: offset 4, size 16 reads 4 to 19.
  app.add_blob(counting(64, 0));
  std::vector<std::uint8_t> pattern(4096);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % 7);
  app.add_blob(pattern);
  // File ranges stay inside their blobs: 4 + 16 = 20 and 40 + 8 = 48 of 64 bytes, and all 4096 of
  // the pattern. Two segments ask for more memory than they have file bytes, 12 against 8 and 5000
  // against 4096, so the two sizes cannot be mixed up unnoticed.
  app.tiles = {
      TileImage{.physical_tile = 3,
                .entry_point = 0x200,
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
                                     .memory_size = 5000,
                                     .blob = 1,
                                     .blob_offset = 0,
                                     .file_size = 4096,
                                     .flags = 0}}},
  };
  // Slice sizes follow from type and shape: 2 x 3 values of 4 bytes make 24. Slices name the
  // physical tile (3 or 7), not its place in the tile list.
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
  // One 16-byte tensor spread over both tiles: file bytes 0 to 7 go to tile 3 and 8 to 15 to tile
  // 7, with no gap or overlap.
  app.weights = {Binding{
      .name = "w0",
      .dtype = "i8",
      .shape = {4, 4},
      .slices = {RegionSlice{.tile = 3, .tile_address = 2048, .file_offset = 0, .size = 8},
                 RegionSlice{.tile = 7, .tile_address = 256, .file_offset = 8, .size = 8}}}};
  // Batch ends are running totals, one for each phase: inputs 0 and 1 belong to the first, 2 to 4
  // to the second, and the last end equals the number of inputs. The output covers page bytes 45
  // to 48, inside the last input's 40 to 49.
  HostCall fetch{.name = "fetch",
                 .command = 1,
                 .phases = 2,
                 .inputs = {},
                 .outputs = {HostSlice{.page = 2, .page_offset = 45, .file_offset = 0, .size = 4}},
                 .invocations = 1,
                 .input_batch_ends = {2, 5},
                 .output_batch_ends = {}};
  // The inputs lie end to end from 0 to 50, within the 100 bytes of page 2.
  for (std::uint64_t i = 0; i < 5; ++i) {
    fetch.inputs.push_back(
        HostSlice{.page = 2, .page_offset = 10 * i, .file_offset = 10 * i, .size = 10});
  }
  // The plain counterpart of fetch: one phase and no batch ends. On page 1 its input takes bytes 0
  // to 7 and its output 16 to 23, clear of the command at offset 32.
  HostCall store{.name = "store",
                 .command = 2,
                 .phases = 1,
                 .inputs = {HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 8}},
                 .outputs = {HostSlice{.page = 1, .page_offset = 16, .file_offset = 0, .size = 8}},
                 .invocations = 3,
                 .input_batch_ends = {},
                 .output_batch_ends = {}};
  // The attach order names pages by index and runs against the order of the page list, so the two
  // orders can be told apart. Later edits rely on fetch being call 0.
  app.host_exchange =
      HostExchange{.startup_mark = 9,
                   .command_page = 1,
                   .command_offset = 32,
                   .pages = {HostPage{.index = 1, .size = 64}, HostPage{.index = 2, .size = 100}},
                   .attach_order = {2, 1},
                   .calls = {std::move(fetch), std::move(store)}};
  app.entry_points = {EntryPoint{.name = "main", .command = 1, .external_syncs = 0}};
  app.device_config_writes = {DeviceConfigWrite{.offset = 0x10, .value = 1},
                              DeviceConfigWrite{.offset = 0x14, .value = 2}};
  return app;
}

// A failure is printed with its path and returned as false instead of ending the program, so the
// caller can go on to the next file.
bool write_package(const std::filesystem::path& path, const Application& app,
                   const WriteOptions& options = {}) {
  if (auto written = app.write(path, options); !written) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().message().c_str());
    return false;
  }
  return true;
}

// The builder is a handle into the message, so passing it by value still writes to the caller's
// sample. Start cycle and step name are not set and keep their schema defaults.
void set_sample(schema::CycleSample::Builder sample, schema::StepKind kind, std::uint64_t cycles) {
  sample.setCycles(cycles);
  sample.initStep().setKind(kind);
}

// The flat array holds the segment table and the segments, which is the form a flat reader
// expects. The byte view points into `words`, which must live until the write is done. A file that
// did not open also gives false, because writing to a failed stream leaves it failed.
bool write_message(const std::filesystem::path& path, capnp::MessageBuilder& builder) {
  const auto words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.begin()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Tiles 0, 1 and 5 with known cycles per kind; `tiles` > 3 adds tiles 100.. with one of each.
bool write_profile(const std::filesystem::path& path, std::size_t extra_tiles) {
  capnp::MallocMessageBuilder builder;
  auto profile = builder.initRoot<schema::Profile>();
  profile.setClockFrequency(1'000'000'000);
  profile.setTotalCycles(1000);
  // A Cap'n Proto list gets its length when it is initialised and cannot grow afterwards, so the
  // extra tiles are counted in here.
  auto tiles = profile.initTiles(static_cast<unsigned>(3 + extra_tiles));
  tiles[0].setPhysicalTile(0);
  auto first = tiles[0].initSamples(3);
  // Compute appears twice with an exchange between, so its total of 700 comes out only if samples
  // are summed by kind. The tile accounts for 900 of the run's 1000 cycles.
  set_sample(first[0], schema::StepKind::COMPUTE, 600);
  set_sample(first[1], schema::StepKind::EXCHANGE, 200);
  set_sample(first[2], schema::StepKind::COMPUTE, 100);
  tiles[1].setPhysicalTile(1);
  auto second = tiles[1].initSamples(2);
  set_sample(second[0], schema::StepKind::SYNCHRONIZATION, 50);
  set_sample(second[1], schema::StepKind::IDLE, 50);
  // A tile without samples, whose physical number 5 differs from its list position 2.
  tiles[2].setPhysicalTile(5);
  tiles[2].initSamples(0);
  for (std::size_t i = 0; i < extra_tiles; ++i) {
    auto tile = tiles[static_cast<unsigned>(3 + i)];
    tile.setPhysicalTile(static_cast<std::uint32_t>(100 + i));
    auto samples = tile.initSamples(4);
    for (unsigned k = 0; k < 4; ++k) {
      // Kinds 0 to 3 get 10, 20, 30 and 40 cycles plus i % 13. Tile 112 (i = 12) has 22, 32, 42
      // and 52, and tile 113 is back at 10, so tiles 13 apart have equal counts.
      set_sample(samples[k], static_cast<schema::StepKind>(k), 10 * (k + 1) + i % 13);
    }
  }
  return write_message(path, builder);
}

// Tiles 0 and 1 spend the whole run in every kind at once: their cycles add up
// to four times a run of 2^64 - 1 cycles, past what 64-bit sums hold.
bool write_overlapping_profile(const std::filesystem::path& path) {
  constexpr std::uint64_t RUN = UINT64_MAX;
  capnp::MallocMessageBuilder builder;
  auto profile = builder.initRoot<schema::Profile>();
  profile.setTotalCycles(RUN);
  auto tiles = profile.initTiles(2);
  for (unsigned t = 0; t < 2; ++t) {
    tiles[t].setPhysicalTile(t);
    auto samples = tiles[t].initSamples(4);
    // Two samples already pass 64 bits. A wrapped sum of the four would be 2^64 - 4, which looks
    // like a plausible count just below the run's length.
    for (unsigned k = 0; k < 4; ++k) set_sample(samples[k], static_cast<schema::StepKind>(k), RUN);
  }
  return write_message(path, builder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);
  // `&=` on a bool does not short-circuit, so the remaining files are still attempted after one
  // fails.
  bool ok = true;

  const Application app = sample();
  ok &= write_package(dir / "sample.qel", app);
  // The same content with compression off, so this file and the sample differ in how blobs are
  // stored but hold equal applications.
  ok &= write_package(dir / "raw.qel", app, WriteOptions{.compress = false, .zstd_level = 3});

  // Differs from the sample in three fields and one list length.
  Application other = app;
  other.compiler_version = "qelc 4.3.0";
  other.tiles[1].entry_point = 0x48;
  other.host_exchange.calls[0].invocations = 2;
  other.device_config_writes.push_back(DeviceConfigWrite{.offset = 0x18, .value = 3});
  ok &= write_package(dir / "other.qel", other);

  // Differs from the sample in 60 configuration values.
  Application many = app;
  // The sample's own two writes go first, leaving exactly 60 entries on each side.
  many.device_config_writes.clear();
  Application many_other = app;
  many_other.device_config_writes.clear();
  for (std::uint32_t i = 0; i < 60; ++i) {
    // Both lists use the same offsets, 0x100 to 0x1ec in steps of 4, so entries pair up and differ
    // in value alone: 0 against 1 at 0x100.
    many.device_config_writes.push_back(DeviceConfigWrite{.offset = 0x100 + 4 * i, .value = i});
    many_other.device_config_writes.push_back(
        DeviceConfigWrite{.offset = 0x100 + 4 * i, .value = i + 1});
  }
  ok &= write_package(dir / "many_a.qel", many);
  ok &= write_package(dir / "many_b.qel", many_other);

  // Readable, but its segment names a blob it does not have.
  Application invalid = app;
  // The sample has only blobs 0 and 1. The writer has to accept this index, or the whole run
  // reports failure.
  invalid.tiles[0].segments[0].blob = 5;
  ok &= write_package(dir / "invalid.qel", invalid);

  // The sample's tiles and blobs in the other order: the same application.
  Application reordered = app;
  std::swap(reordered.tiles[0], reordered.tiles[1]);
  std::swap(reordered.blobs[0], reordered.blobs[1]);
  // Indices must follow the swapped blobs: 1 - blob turns 0 into 1 and 1 into 0, which works only
  // with exactly two blobs. Bindings need no change, since they name physical tiles.
  for (auto& tile : reordered.tiles) {
    for (auto& segment : tile.segments) segment.blob = 1 - segment.blob;
  }
  ok &= write_package(dir / "reordered.qel", reordered);

  // Reordered, and with records added and removed: an entry point, a weight,
  // a tile, and a segment at another address.
  Application changed = reordered;
  changed.entry_points.push_back(EntryPoint{.name = "debug", .command = 3, .external_syncs = 1});
  changed.weights.clear();
  // After the swap, position 1 holds physical tile 3; its second segment moves from 544 to 560.
  changed.tiles[1].segments[1].address = 560;
  changed.tiles.push_back(TileImage{.physical_tile = 9,
                                    .entry_point = 0x10,
                                    .command_address = 0x80,
                                    .diagnostic_address = 0xc0,
                                    .segments = {}});
  ok &= write_package(dir / "changed.qel", changed);

  // Texts that would drive a terminal: escape sequences, a C1 control, a line feed.
  Application hostile_text = app;
  hostile_text.compiler_version = "qelc\x1b]0;owned\x07 4.2\x1b[2J";
  hostile_text.host_exchange.calls[0].name = "fe\x1b[31mtch";
  // The bytes c2 9b are the UTF-8 form of U+009B, the one-character control sequence introducer.
  // The name stays valid UTF-8 and holds no ESC byte, so a filter looking just for ESC would let
  // it through.
  hostile_text.entry_points[0].name = "ma\xc2\x9bin";
  // 0x7f is DEL, a control character that lies above the range below 0x20.
  hostile_text.inputs[0].name = "im\nage\x7f";
  ok &= write_package(dir / "hostile_text.qel", hostile_text);

  ok &= write_profile(dir / "profile.bin", 0);
  // With the three fixed tiles this makes 1000.
  ok &= write_profile(dir / "profile_1000.bin", 997);
  {
    capnp::MallocMessageBuilder builder;
    auto sample_kind = builder.initRoot<schema::Profile>().initTiles(1)[0].initSamples(1)[0];
    // Cap'n Proto stores an enum as a plain number, so the message stays well formed and only a
    // check of the kind itself can refuse 9.
    set_sample(sample_kind, static_cast<schema::StepKind>(9), 1);
    ok &= write_message(dir / "profile_bad_kind.bin", builder);
  }
  ok &= write_overlapping_profile(dir / "profile_overlap.bin");
  return ok ? 0 : 1;
}
