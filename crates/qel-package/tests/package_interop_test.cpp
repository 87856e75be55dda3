// Package files against Cap'n Proto's own command-line tool: what we write
// decodes with our schema, and what the tool encodes from text we read.
#include <qel_package/package_file.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <qel_package/digest.hpp>

#include "message_fixtures.hpp"
#include "qel_test_support.hpp"
#include "sample_application.hpp"

namespace qel_package {
namespace {

namespace fs = std::filesystem;
using qel_test::HoldsValue;

// Runs `capnp <verb>` with our schema, from one file into another.
void run_capnp(std::string_view verb, const fs::path& from, const fs::path& to) {
  // The tool reads the message on standard input and writes the result to standard output, so the
  // shell's redirections connect it to the two files.
  const std::string command =
      std::string(QEL_CAPNP_TOOL) + " " + std::string(verb) + " -I" + QEL_CAPNP_INCLUDE_DIR + " " +
      QEL_SCHEMA_DIR + "/application.capnp Application < " + from.string() + " > " + to.string();
  // A fatal assertion in a helper leaves only the helper. The calling test goes on after a failed
  // run, so a second failure further down may be a consequence of this one.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Streaming the file buffer copies the content with no change to whitespace or line ends. A file
// that cannot be opened gives an empty string, which then fails the searches of the caller.
std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Gives each test a directory of its own, so the fixed names such as app.qel cannot collide
// between tests running side by side.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six trailing X characters in place, which is why the pattern is a
    // mutable string and not a path.
    std::string pattern = (fs::temp_directory_path() / "qel-interop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set only once the directory exists. If SetUp fails earlier, dir_ is still empty and TearDown
    // has nothing to remove.
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload taking an error code does not report a failed removal by throwing, so cleanup
    // cannot turn a passing test into a failing one.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(Interop, ToolDecodesWhatWeWrite) {
  Application app = qel_package_test::sample_application();
  // 4096 equal bytes shrink well, so this blob is stored as zstd while the sample's 64-byte blob
  // stays raw. The decoded text shows both codecs.
  app.add_blob(std::vector<std::uint8_t>(4096, 7));
  // The largest 64-bit and 32-bit values show that neither field is narrowed or read as signed:
  // the tool has to print 18446744073709551615 and 4294967295.
  app.inputs[0].slices[0].file_offset = qel_package_test::MAX64;
  app.tiles[1].physical_tile = qel_package_test::MAX32;
  ASSERT_THAT(app.write(dir_ / "app.qel"), HoldsValue());
  run_capnp("decode --short", dir_ / "app.qel", dir_ / "app.txt");
  const std::string text = file_text(dir_ / "app.txt");

  // Fragments end where a digest or the rest of the producer text would begin, so those values are
  // not pinned here. The sizes are uncompressed ones: of the total of 4192, 4096 belong to the
  // added blob and 64 to the first, which leaves 32 for the sample's other blob.
  const std::string_view expected[] = {
      "(formatVersion = 1, producer = \"qel_package ",
      "compilerVersion = \"qelc 4.2.0\", blobs = [(codec = raw, size = 64, digest = ",
      "(codec = zstd, size = 4096, digest = ",
      "tiles = [(physicalTile = 3, entryPoint = 64, segments = [(address = 512, memorySize = 16, "
      "blobIndex = 0, blobOffset = 4, fileSize = 16, flags = 5), ",
      "physicalTile = 4294967295, ",
      "inputs = [(name = \"image\", dtype = \"f32\", shape = [2, 3], slices = [(tile = 3, "
      "tileAddress = 1024, fileOffset = 18446744073709551615, size = 24)",
      "totalBlobSize = 4192, largestBlobSize = 4096, digest = ",
  };
  // Each search starts at the beginning of the text, so this checks presence and not the order of
  // the fragments.
  for (const std::string_view part : expected) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
  }
}

TEST_F(Interop, WeReadWhatToolEncodes) {
  // These records and the text below describe the same package and must be changed together, since
  // the test ends in a comparison of the whole application.
  Application expected;
  expected.compiler_version = "qelc from text";
  expected.add_blob({'a', 'b', 'c'});
  // The segment takes all 3 bytes of blob 0 and occupies 8 bytes of tile memory.
  expected.tiles = {TileImage{.physical_tile = 5,
                              .entry_point = 16,
                              .command_address = 32,
                              .diagnostic_address = 48,
                              .segments = {Segment{.address = 256,
                                                   .memory_size = 8,
                                                   .blob = 0,
                                                   .blob_offset = 0,
                                                   .file_size = 3,
                                                   .flags = 1}}}};
  expected.inputs = {Binding{
      .name = "x",
      .dtype = "u8",
      .shape = {3},
      .slices = {RegionSlice{.tile = 5, .tile_address = 512, .file_offset = 0, .size = 3}}}};
  // The numbers agree across the records: page 1 is the command page, the only page listed and the
  // only one attached, and the call's 3 bytes at offset 16 end at 19, within its 64 bytes. Command
  // 2 is both the call and the entry point.
  expected.host_exchange.startup_mark = 9;
  expected.host_exchange.command_page = 1;
  expected.host_exchange.command_offset = 8;
  expected.host_exchange.pages = {HostPage{.index = 1, .size = 64}};
  expected.host_exchange.attach_order = {1};
  expected.host_exchange.calls = {
      HostCall{.name = "get",
               .command = 2,
               .phases = 1,
               .inputs = {HostSlice{.page = 1, .page_offset = 16, .file_offset = 0, .size = 3}},
               .outputs = {},
               .invocations = 1,
               .input_batch_ends = {1},
               .output_batch_ends = {}}};
  expected.entry_points = {EntryPoint{.name = "main", .command = 2, .external_syncs = 0}};
  expected.device_config_writes = {DeviceConfigWrite{.offset = 4, .value = 4294967295}};

  // The call leaves out its outputs and their batch ends. Cap'n Proto reads an unset list as
  // empty, which is what the expected call holds.
  const std::string records = R"text((formatVersion = 1, producer = "written by hand",
    compilerVersion = "qelc from text",
    blobs = [(codec = raw, size = 3,
              digest = 0x"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              data = "abc")],
    totalBlobSize = 3, largestBlobSize = 3,
    tiles = [(physicalTile = 5, entryPoint = 16, commandAddress = 32, diagnosticAddress = 48,
              segments = [(address = 256, memorySize = 8, blobIndex = 0, blobOffset = 0,
                           fileSize = 3, flags = 1)])],
    inputs = [(name = "x", dtype = "u8", shape = [3],
               slices = [(tile = 5, tileAddress = 512, fileOffset = 0, size = 3)])],
    hostExchange = (startupMark = 9, commandPage = 1, commandOffset = 8,
                    pages = [(index = 1, size = 64)], attachOrder = [1],
                    calls = [(name = "get", command = 2, phases = 1, invocations = 1,
                              inputs = [(page = 1, pageOffset = 16, fileOffset = 0, size = 3)],
                              inputBatchEnds = [1])]),
    entryPoints = [(name = "main", command = 2, externalSyncs = 0)],
    deviceConfigWrites = [(offset = 4, value = 4294967295)]))text";

  // Once without the package digest, which only a reader that allows it
  // accepts, once with the one our records give.
  const std::string with_digest = records.substr(0, records.size() - 1) + ", digest = 0x\"" +
                                  hex_digest(expected.build_digest()) + "\")";
  const ReadOptions hand_made{.allow_missing_digest = true};
  // The loop goes over pointers so that the address tells below which of the two texts is in use.
  for (const std::string* text : {&records, &with_digest}) {
    SCOPED_TRACE(*text);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(dir_ / "app.txt") << *text;
    run_capnp("encode", dir_ / "app.txt", dir_ / "app.qel");
    if (text == &records) {
      EXPECT_THAT(Application::read(dir_ / "app.qel"),
                  qel_test::HoldsErrorContaining("the package has no digest"));
    }
    auto read = Application::read(dir_ / "app.qel", hand_made);
    ASSERT_THAT(read, HoldsValue());
    EXPECT_TRUE(*read == expected);
    EXPECT_EQ(read->build_digest(), expected.build_digest());
    // Writing what was read fills the digest in.
    ASSERT_THAT(read->write(dir_ / "sealed.qel"), HoldsValue());
    // Read with the default options, which refused the package without a digest above, so success
    // here shows that write stored one.
    EXPECT_THAT(Application::read(dir_ / "sealed.qel"), HoldsValue());
  }
}

}  // namespace
}  // namespace qel_package
