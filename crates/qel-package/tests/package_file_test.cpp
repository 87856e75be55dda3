#include <qel_package/package_file.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zstd.h>

#include <qel_package/digest.hpp>
#include <qel_package/logging.hpp>
#include <qel_package/mapping.hpp>
#include <qel_package/package_view.hpp>
#include <qel_package/sha256.hpp>

#include "detail/application_access.hpp"
#include "files/detail/blob_codec.hpp"
#include "files/detail/message_layout.hpp"
#include "message_fixtures.hpp"
#include "qel_test_support.hpp"
#include "sample_application.hpp"
#include "temp_dir.hpp"

namespace qel_package {
namespace {

namespace fs = std::filesystem;
using qel_package_test::extreme_application;
using qel_package_test::noise;
using qel_package_test::OUT_OF_BOUNDS_LIST;
using qel_package_test::PackageBytes;
using qel_package_test::sample_application;
using qel_package_test::STRUCT_POINTER;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsErrorOf;
using qel_test::HoldsValue;

// Reading without `validate`, for applications that use extreme values.
const ReadOptions INSPECT{.validate = false};
// Reading messages built by hand, which carry no package digest.
const ReadOptions HAND_MADE{.validate = false, .allow_missing_digest = true};

// Byte offsets of data fields and slots of pointer fields, as the layout of
// the schema places them.
constexpr std::size_t VERSION_AT = 0, TOTAL_BLOB_SIZE_AT = 8, LARGEST_BLOB_SIZE_AT = 16;
constexpr unsigned ROOT_TILES = 3, ROOT_DIGEST = 10;
constexpr std::size_t CODEC_AT = 0, BLOB_SIZE_AT = 8;
constexpr std::size_t PHYSICAL_TILE_AT = 0;
constexpr unsigned CALL_NAME = 0, CALL_INPUTS = 1;

std::vector<std::uint8_t> written(const Application& app, const WriteOptions& options = {}) {
  auto bytes = app.write(options);
  EXPECT_THAT(bytes, HoldsValue());
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void expect_same_records(const Application& read, const Application& app) {
  EXPECT_EQ(read.compiler_version, app.compiler_version);
  EXPECT_TRUE(read.blobs == app.blobs);
  EXPECT_TRUE(read.tiles == app.tiles);
  EXPECT_TRUE(read.inputs == app.inputs);
  EXPECT_TRUE(read.outputs == app.outputs);
  EXPECT_TRUE(read.weights == app.weights);
  EXPECT_TRUE(read.host_exchange == app.host_exchange);
  EXPECT_TRUE(read.entry_points == app.entry_points);
  EXPECT_TRUE(read.device_config_writes == app.device_config_writes);
  EXPECT_EQ(hex_digest(read.build_digest()), hex_digest(app.build_digest()));
  const auto& indices = ApplicationAccess::blob_indices(read);
  EXPECT_EQ(indices.size(), read.blobs.size());
  for (std::size_t i = 0; i < read.blobs.size(); ++i) {
    const auto entry = indices.find(read.blobs[i].digest);
    ASSERT_NE(entry, indices.end());
    EXPECT_EQ(entry->second, i);
  }
}

using qel_package_tests::TempDir;

// A message built directly with the generated builders, for content our
// writer never produces.
template <typename Fill>
std::vector<std::uint8_t> raw_package(Fill fill) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<schema::Application>();
  root.setFormatVersion(PACKAGE_FORMAT_VERSION);
  fill(root);
  const auto words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

TEST(PackageFile, ExtremeApplicationReadsBackExactly) {
  const Application app = extreme_application();
  const std::vector<std::uint8_t> bytes = written(app);
  auto read = Application::read(bytes, INSPECT);
  ASSERT_THAT(read, HoldsValue());
  expect_same_records(*read, app);

  // The compressible blob is stored as a zstd frame, the others raw; the
  // stored digest is the content's either way.
  PackageBytes package(bytes);
  const auto blobs = package.root().getBlobs();
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_EQ(blobs[0].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(blobs[1].getCodec(), schema::BlobCodec::ZSTD);
  EXPECT_LT(blobs[1].getData().size(), 65536u / 8);
  EXPECT_EQ(blobs[2].getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(blobs[1].getSize(), 65536u);
  EXPECT_EQ(package.root().getTotalBlobSize(), 65536u + 4096u);
  EXPECT_EQ(package.root().getLargestBlobSize(), 65536u);
}

TEST(PackageFile, ValidApplicationRoundTripsThroughAFile) {
  const TempDir dir;
  const Application app = sample_application();
  const fs::path path = dir.path() / "app.qel";
  ASSERT_THAT(app.write(path), HoldsValue());
  EXPECT_EQ(file_bytes(path), written(app));
  auto read = Application::read(path);
  ASSERT_THAT(read, HoldsValue());
  expect_same_records(*read, app);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.qel"});
}

// The temporary file beside the target must not make a long but legal
// file name too long.
TEST(PackageFile, WritesAFileWhoseNameIsAsLongAsAllowed) {
  const TempDir dir;
  const std::string name(255, 'n');
  ASSERT_THAT(sample_application().write(dir.path() / name), HoldsValue());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
}

TEST(PackageFile, NullPointersReadBackEmpty) {
  const auto bytes = raw_package([](schema::Application::Builder) {});
  EXPECT_THAT(Application::read(bytes, INSPECT), HoldsErrorContaining("the package has no digest"));
  auto read = Application::read(bytes, HAND_MADE);
  ASSERT_THAT(read, HoldsValue());
  Application empty;
  empty.compiler_version = "";
  expect_same_records(*read, empty);
}

TEST(PackageFile, OneApplicationAlwaysGivesTheSameBytes) {
  const std::vector<std::uint8_t> first = written(extreme_application());
  EXPECT_EQ(written(extreme_application()), first);
  // The bytes themselves, as this writer has always written them (they
  // change with the producer's version, which every package names).
  EXPECT_EQ(hex_digest(sha256(first)),
            "1e5c4d359876b41da6ff4def02f78333678333387ba02df8635e698a2338c3b4");
  EXPECT_EQ(hex_digest(sha256(written(sample_application()))),
            "4b6ee6881983301ddc008fbe5cf8bee1deb7e6943cc5fb2861cb86e6227e899d");

  // One segment of exactly the message's size behind an 8-byte table.
  std::uint32_t table[2];
  ASSERT_GE(first.size(), sizeof table);
  std::memcpy(table, first.data(), sizeof table);
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1] * std::size_t{8}, first.size() - sizeof table);

  // Another process, with its own hash seeds and allocation addresses.
  const TempDir dir;
  const fs::path path = dir.path() / "child.qel";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(extreme_application().write(path) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(file_bytes(path), first);
}

// Only messages beyond one segment's 4 GiB need more segments; a first
// segment of a few words makes the builder take the same road.
TEST(PackageFile, MessageBeyondItsFirstSegmentStillFramesAndReads) {
  std::vector<capnp::word> first(16);
  std::memset(first.data(), 0, first.size() * sizeof(capnp::word));
  detail::PackageMessageBuilder builder(kj::ArrayPtr<capnp::word>(first.data(), first.size()));
  auto root = builder.initRoot<schema::Application>();
  root.setFormatVersion(PACKAGE_FORMAT_VERSION);
  const auto tiles = qel_package_test::extreme_tiles();
  write_tiles(root.initTiles(static_cast<capnp::uint>(tiles.size())), tiles);
  ASSERT_GT(builder.getSegmentsForOutput().size(), 1u);

  const std::vector<std::uint8_t> bytes = detail::frame_segments(builder);
  auto read = Application::read(bytes, HAND_MADE);
  ASSERT_THAT(read, HoldsValue());
  EXPECT_TRUE(read->tiles == tiles);
}

TEST(PackageFile, BlobKeysDoNotDependOnTheStoredForm) {
  const Application app = extreme_application();
  const auto fast = written(app, WriteOptions{.zstd_level = 1});
  const auto strong = written(app, WriteOptions{.zstd_level = 19});
  const auto plain = written(app, WriteOptions{.compress = false});
  EXPECT_NE(fast, plain);
  for (const auto* bytes : {&fast, &strong, &plain}) {
    auto read = Application::read(*bytes, INSPECT);
    ASSERT_THAT(read, HoldsValue());
    expect_same_records(*read, app);
  }
  PackageBytes package(plain);
  EXPECT_EQ(package.root().getBlobs()[1].getCodec(), schema::BlobCodec::RAW);
}

TEST(PackageFile, ReadsAnUnalignedSpan) {
  const std::vector<std::uint8_t> bytes = written(sample_application());
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  EXPECT_THAT(Application::read(std::span(shifted).subspan(1)), HoldsValue());
}

// Rewrites the content size in the header of the zstd frame at `frame`.
void declare_frame_size(PackageBytes& package, const std::uint8_t* frame, std::uint64_t size) {
  const std::uint8_t descriptor = frame[4];
  const unsigned size_flag = descriptor >> 6;
  const bool single_segment = (descriptor >> 5) & 1;
  constexpr std::size_t DICTIONARY_ID_BYTES[] = {0, 1, 2, 4};
  const std::uint8_t* field =
      frame + 5 + (single_segment ? 0 : 1) + DICTIONARY_ID_BYTES[descriptor & 3];
  switch (size_flag) {
    case 0: package.patch(field, static_cast<std::uint8_t>(size)); break;
    case 1: package.patch(field, static_cast<std::uint16_t>(size - 256)); break;
    case 2: package.patch(field, static_cast<std::uint32_t>(size)); break;
    default: package.patch(field, size); break;
  }
}

// Makes blob 1, the 64 KiB zstd blob, declare `size` bytes, with the
// package's totals to match, so that only the frame can tell.
void declare_blob_size(PackageBytes& package, std::uint64_t size) {
  auto root = package.root();
  package.patch_field(root.getBlobs()[1], BLOB_SIZE_AT, size);
  package.patch_field(root, TOTAL_BLOB_SIZE_AT, size + 4096);
  package.patch_field(root, LARGEST_BLOB_SIZE_AT, size);
}

// One reader's result on a package: its name and whether it read it.
struct ReaderResult {
  std::string reader;
  std::expected<void, PackageError> result;
};

std::expected<void, PackageError> without_value(const auto& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// A view opened to verify on demand, then told to verify every blob.
std::expected<void, PackageError> verified_later(std::expected<PackageView, PackageError> view) {
  if (!view) return std::unexpected(view.error());
  return view->verify();
}

// `bytes` read every way the library reads a package, with `options`:
// `Application::read` of the bytes and of a file (at `file`), and
// `PackageView` over the bytes and of the file mapped, all of which must
// give the same result; and last the views that verify on demand (over the
// bytes and mapped), opened and then told to verify, which must refuse what
// the others refuse though not always with the same error (a blob whose
// size its content contradicts fails its record's digest first).
std::vector<ReaderResult> read_every_way(std::span<const std::uint8_t> bytes,
                                         const ReadOptions& options, const fs::path& file) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const ViewOptions now{.read = options, .copy_below = 0};
  const ViewOptions later{.read = options, .verify_on_demand = true, .copy_below = 0};
  return {
      {"read of bytes", without_value(Application::read(bytes, options))},
      {"read of a file", without_value(Application::read(file, options))},
      {"view over bytes", without_value(PackageView::over(bytes, now))},
      {"view of a mapped file", without_value(PackageView::open(file, now))},
      {"view over bytes, verified later", verified_later(PackageView::over(bytes, later))},
      {"view of a mapped file, verified later", verified_later(PackageView::open(file, later))},
  };
}

// Readers of `read_every_way` that give exactly `Application::read`'s error.
constexpr std::size_t SAME_ERROR_READERS = 4;

struct ReadFailure {
  std::string_view name;
  std::function<void(PackageBytes&)> damage;
  std::string_view error;  // part of the debug rendering of the error
  ReadOptions options = INSPECT;
};

const ReadFailure READ_FAILURES[] = {
    {"empty input", [](PackageBytes& p) { p.bytes.clear(); },
     "Invalid(\"the package message is empty\")"},
    {"cut inside a word", [](PackageBytes& p) { p.bytes.resize(p.bytes.size() - 3); },
     "not a whole number of 8-byte words"},
    {"cut at a word boundary", [](PackageBytes& p) { p.bytes.resize(p.bytes.size() - 8); },
     "Capnp(Error { kind: Failed"},
    {"only the segment table", [](PackageBytes& p) { p.bytes.resize(8); }, "Capnp("},
    {"a word after the message", [](PackageBytes& p) { p.bytes.resize(p.bytes.size() + 8); },
     "Invalid(\"8 bytes follow the package message\")"},
    // The root pointer's counts, bytes 12 and 14 of the file: a shorter
    // root would read the fields past its end as absent.
    {"a root of one data word fewer", [](PackageBytes& p) { p.bytes[12] ^= 1; },
     "Invalid(\"the package root has a data section of 16 bytes; format version 1 has 24"},
    {"a root of one pointer fewer", [](PackageBytes& p) { p.bytes[14] ^= 1; },
     "Invalid(\"the package root has 10 pointers; format version 1 has 11, so its last 1 fields "
     "(the package digest among them) are missing"},
    {"no package digest", [](PackageBytes& p) { p.patch_pointer(p.root(), ROOT_DIGEST, 0); },
     "Invalid(\"the package has no digest"},
    {"format version 2",
     [](PackageBytes& p) { p.patch_field(p.root(), VERSION_AT, std::uint32_t{2}); },
     "Invalid(\"the package has format version 2; this reader reads version 1\")"},
    {"codec 2",
     [](PackageBytes& p) { p.patch_field(p.root().getBlobs()[2], CODEC_AT, std::uint16_t{2}); },
     "SchemaEnum(NotInSchema(2))"},
    {"a flipped byte in a raw blob",
     [](PackageBytes& p) {
       const auto data = p.root().getBlobs()[2].getData();
       p.patch(data.begin() + 100, static_cast<std::uint8_t>(data[100] ^ 1));
     },
     "Invalid(\"blob 2 has content digest "},
    {"a flipped byte in a zstd frame",
     [](PackageBytes& p) {
       const auto data = p.root().getBlobs()[1].getData();
       p.patch(data.end() - 1, static_cast<std::uint8_t>(data[data.size() - 1] ^ 1));
     },
     "Invalid(\"blob 1 "},
    {"a blob size that its frame contradicts", [](PackageBytes& p) { declare_blob_size(p, 65535); },
     "blob 1 cannot be decoded: its zstd frame declares 65536 bytes, but the blob 65535"},
    {"a frame that yields less than it declares",
     [](PackageBytes& p) {
       declare_blob_size(p, 65537);
       declare_frame_size(p, p.root().getBlobs()[1].getData().begin(), 65537);
     },
     "Invalid(\"blob 1 cannot be decoded: its zstd frame "},
    {"a frame that yields more than it declares",
     [](PackageBytes& p) {
       declare_blob_size(p, 65535);
       declare_frame_size(p, p.root().getBlobs()[1].getData().begin(), 65535);
     },
     "Invalid(\"blob 1 cannot be decoded: its zstd frame "},
    {"records changed under the package digest",
     [](PackageBytes& p) {
       p.patch_field(p.root().getTiles()[1], PHYSICAL_TILE_AT, std::uint32_t{5});
     },
     "Invalid(\"the package digest "},
    {"a malformed tile list",
     [](PackageBytes& p) { p.patch_pointer(p.root(), ROOT_TILES, OUT_OF_BOUNDS_LIST); },
     "out-of-bounds list pointer"},
    {"second call's inputs malformed",
     [](PackageBytes& p) {
       p.patch_pointer(p.root().getHostExchange().getCalls()[1], CALL_INPUTS, OUT_OF_BOUNDS_LIST);
     },
     "out-of-bounds list pointer"},
    {"second call's inputs and first call's name malformed",
     [](PackageBytes& p) {
       const auto calls = p.root().getHostExchange().getCalls();
       p.patch_pointer(calls[1], CALL_INPUTS, OUT_OF_BOUNDS_LIST);
       p.patch_pointer(calls[0], CALL_NAME, STRUCT_POINTER);
     },
     "non-list pointer where text was expected"},
    {"a binding name that is not UTF-8",
     [](PackageBytes& p) {
       p.patch(p.root().getInputs()[0].getName().begin(), std::uint8_t{0xff});
     },
     "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
    {"a binding dtype that is not UTF-8",
     [](PackageBytes& p) {
       p.patch(p.root().getOutputs()[0].getDtype().begin() + 2, std::uint8_t{0xe0});
     },
     "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
    {"a blob above the reader's limit", [](PackageBytes&) {},
     "the package declares a blob of 65536 bytes, more than the limit of 65535",
     ReadOptions{.max_blob_size = 65535, .validate = false}},
    {"content above the reader's limit", [](PackageBytes&) {},
     "the package declares 69632 bytes of blob content, more than the limit of 69631",
     ReadOptions{.max_total_blob_size = 69631, .validate = false}},
    {"a blob beyond the declared largest",
     [](PackageBytes& p) { p.patch_field(p.root(), LARGEST_BLOB_SIZE_AT, std::uint64_t{4096}); },
     "blob 1 declares 65536 bytes, beyond the package's declared largest blob (4096)"},
    {"declared content the blobs do not hold",
     [](PackageBytes& p) { p.patch_field(p.root(), TOTAL_BLOB_SIZE_AT, std::uint64_t{69633}); },
     "the blobs hold 69632 bytes, the largest 65536, but the package declares 69633 and 65536"},
};

TEST(PackageFile, DamagedPackagesGiveTheirError) {
  const TempDir dir;
  const std::vector<std::uint8_t> bytes = written(extreme_application());
  for (const ReadFailure& c : READ_FAILURES) {
    SCOPED_TRACE(c.name);
    PackageBytes package(bytes);
    c.damage(package);
    const auto results = read_every_way(package.bytes, c.options, dir.path() / "damaged.qel");
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(results[i].reader);
      if (i < SAME_ERROR_READERS) {
        EXPECT_THAT(results[i].result, HoldsErrorContaining(std::string(c.error)));
      } else {
        EXPECT_FALSE(results[i].result.has_value());
      }
    }
  }
}

// Without its digest a package is read only when the caller allows it;
// writing it again fills the digest in.
TEST(PackageFile, MissingDigestIsReadOnlyWhenAllowed) {
  const Application app = sample_application();
  PackageBytes package(written(app));
  package.patch_pointer(package.root(), ROOT_DIGEST, 0);
  EXPECT_THAT(Application::read(package.bytes), HoldsErrorContaining("the package has no digest"));
  auto read = Application::read(package.bytes, ReadOptions{.allow_missing_digest = true});
  ASSERT_THAT(read, HoldsValue());
  expect_same_records(*read, app);
  EXPECT_EQ(written(*read), written(app));
}

// Every single-bit flip of a small package is refused or changes nothing
// that the application holds: no damage passes for another application.
TEST(PackageFile, EveryBitFlipIsRefusedOrReadsBackTheSameApplication) {
  Application app = sample_application();
  app.add_blob(std::vector<std::uint8_t>(1024, 0x42));  // stored as a zstd frame
  const std::vector<std::uint8_t> bytes = written(app);
  const Digest digest = app.build_digest();
  std::size_t refused = 0;
  std::vector<std::uint8_t> damaged = bytes;
  // The view of a mapped copy of the file refuses what the reader refuses.
  const TempDir dir;
  const fs::path path = dir.path() / "flipped.qel";
  ASSERT_THAT(app.write(path), HoldsValue());
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  const auto put = [&](std::size_t at, std::uint8_t byte) {
    file.seekp(static_cast<std::streamoff>(at));
    file.put(static_cast<char>(byte));
    file.flush();
  };
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      damaged[at] = static_cast<std::uint8_t>(bytes[at] ^ (1u << bit));
      put(at, damaged[at]);
      auto read = Application::read(damaged);
      const auto view = PackageView::open(path, ViewOptions{.copy_below = 0});
      damaged[at] = bytes[at];
      put(at, bytes[at]);
      ASSERT_EQ(without_value(view), without_value(read)) << "byte " << at << " bit " << bit;
      if (!read) {
        ++refused;
        continue;
      }
      ASSERT_TRUE(*read == app) << "byte " << at << " bit " << bit;
      ASSERT_EQ(read->build_digest(), digest) << "byte " << at << " bit " << bit;
    }
  }
  // Most flips land in records, blobs or pointers and are refused.
  EXPECT_GT(refused, bytes.size() * 8 / 2);
}

TEST(PackageFile, ValidateRunsUnlessTurnedOff) {
  Application app = sample_application();
  app.device_config_writes.push_back(app.device_config_writes.front());
  const auto bytes = written(app);
  EXPECT_THAT(Application::read(bytes), HoldsErrorContaining("repeats register offset"));
  EXPECT_THAT(Application::read(bytes, INSPECT), HoldsValue());
}

TEST(PackageFile, HostileBlobListsAreRefusedBeforeAllocating) {
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  const Digest abc_digest = sha256(abc);
  const auto blob = [&](capnp::List<schema::Blob>::Builder blobs, capnp::uint i,
                        std::span<const std::uint8_t> stored, std::uint64_t size) {
    blobs[i].setSize(size);
    blobs[i].setDigest(capnp::Data::Reader(abc_digest.data(), abc_digest.size()));
    blobs[i].setData(capnp::Data::Reader(stored.data(), stored.size()));
  };
  // Two blobs with one digest; the package has no digest of its own, so
  // nothing but the blob index can refuse it.
  const auto twice = raw_package([&](schema::Application::Builder root) {
    auto blobs = root.initBlobs(2);
    blob(blobs, 0, abc, 3);
    blob(blobs, 1, abc, 3);
    root.setTotalBlobSize(6);
    root.setLargestBlobSize(3);
  });
  EXPECT_THAT(Application::read(twice, HAND_MADE),
              HoldsErrorContaining("blobs 0 and 1 have the same digest " + hex_digest(abc_digest)));

  // A 17-byte zstd frame (magic, descriptor, 8-byte content size, one RLE
  // block) that claims 4 GiB, within the default blob limit.
  const std::uint64_t huge = std::uint64_t{1} << 32;
  std::vector<std::uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0};
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(huge >> (8 * i)));
  frame.insert(frame.end(), {0x13, 0x00, 0x00, 0x61});  // last block, RLE, 2 bytes of "a"
  const auto bomb = raw_package([&](schema::Application::Builder root) {
    auto blobs = root.initBlobs(1);
    blob(blobs, 0, frame, huge);
    blobs[0].setCodec(schema::BlobCodec::ZSTD);
    root.setTotalBlobSize(huge);
    root.setLargestBlobSize(huge);
  });
  EXPECT_THAT(
      Application::read(bomb, HAND_MADE),
      HoldsErrorContaining(
          "blob 0 cannot be decoded: a zstd frame of 17 bytes cannot hold 4294967296 bytes"));

  // A list of 1000 blobs of no words each, in a message of 601 words (the
  // segment table and a segment of 600): the traversal admits it, but every
  // real blob needs a 32-byte digest of its own.
  constexpr std::uint64_t WORDS = 600, CLAIMED = 1000;
  std::vector<std::uint64_t> message(1 + WORDS, 0);
  message[0] = WORDS << 32;  // one segment of WORDS words
  message[1] =
      (std::uint64_t{3} << 32) | (std::uint64_t{11} << 48);  // root: 3 data words, 11 pointers
  message[2] = PACKAGE_FORMAT_VERSION;
  message[1 + 4 + 2] = 1 | (8 << 2) | (std::uint64_t{7} << 32);  // blobs: a struct list at word 15
  message[1 + 15] = CLAIMED << 2;  // its tag: CLAIMED elements of 0 words
  std::vector<std::uint8_t> empty_blobs(message.size() * sizeof(std::uint64_t));
  std::memcpy(empty_blobs.data(), message.data(), empty_blobs.size());
  EXPECT_THAT(
      Application::read(empty_blobs, HAND_MADE),
      HoldsErrorContaining("the package lists 1000 blobs, more than its 601 words can hold"));
}

// A package holding one blob of "abc" whose stored form is `frame` with
// codec zstd; the declared sizes and the digest are all the content's.
std::vector<std::uint8_t> zstd_abc_package(std::span<const std::uint8_t> frame,
                                           std::uint64_t size) {
  const std::vector<std::uint8_t> content = {'a', 'b', 'c'};
  const Digest digest =
      sha256(std::span(content).first(std::min<std::size_t>(content.size(), size)));
  return raw_package([&](schema::Application::Builder root) {
    auto blob = root.initBlobs(1)[0];
    blob.setCodec(schema::BlobCodec::ZSTD);
    blob.setSize(size);
    blob.setDigest(capnp::Data::Reader(digest.data(), digest.size()));
    blob.setData(capnp::Data::Reader(frame.data(), frame.size()));
    root.setTotalBlobSize(size);
    root.setLargestBlobSize(size);
  });
}

// Frames written byte by byte: magic, frame descriptor, window descriptor
// and content size as the descriptor asks, then one raw last block of "abc".
constexpr std::uint8_t MAGIC[] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr std::uint8_t RAW_ABC_BLOCK[] = {0x19, 0x00, 0x00, 'a', 'b', 'c'};
constexpr std::uint8_t SKIPPABLE[] = {0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 'h', 'i', 'd', 'e'};

std::vector<std::uint8_t> frame_of(std::initializer_list<std::uint8_t> header,
                                   std::span<const std::uint8_t> before = {}) {
  std::vector<std::uint8_t> frame(before.begin(), before.end());
  frame.insert(frame.end(), std::begin(MAGIC), std::end(MAGIC));
  frame.insert(frame.end(), header);
  frame.insert(frame.end(), std::begin(RAW_ABC_BLOCK), std::end(RAW_ABC_BLOCK));
  return frame;
}

TEST(PackageFile, ZstdBlobsAreOneFrameWithinTheWindowCapThatYieldsTheBlobSize) {
  // Single segment, a one-byte content size of 3.
  const auto plain = frame_of({0x20, 0x03});
  ASSERT_THAT(Application::read(zstd_abc_package(plain, 3), HAND_MADE), HoldsValue());
  // No content size, as streaming writers make them (window 1 KiB).
  const auto streamed = frame_of({0x00, 0x00});
  ASSERT_THAT(Application::read(zstd_abc_package(streamed, 3), HAND_MADE), HoldsValue());

  std::vector<std::uint8_t> two_frames = plain;
  two_frames.insert(two_frames.end(), plain.begin(), plain.end());
  const struct {
    std::string_view name;
    std::vector<std::uint8_t> frame;
    std::uint64_t size;
    std::string_view error;
  } cases[] = {
      {"no content size, less than the blob", streamed, 4, "its zstd frame yields 3 of 4 bytes"},
      {"no content size, more than the blob", streamed, 2,
       "its zstd frame yields more than 2 bytes"},
      {"two frames", two_frames, 3, "12 bytes follow its zstd frame"},
      {"a skippable frame and nothing else",
       std::vector<std::uint8_t>(std::begin(SKIPPABLE), std::end(SKIPPABLE)), 0,
       "its data is a skippable zstd frame, which holds no content"},
      {"a skippable frame before the frame", frame_of({0x20, 0x03}, SKIPPABLE), 3,
       "its data is a skippable zstd frame, which holds no content"},
      // A four-byte content size of 3 and a window descriptor of 2^31 bytes.
      {"a window beyond the cap", frame_of({0x80, 0xa8, 0x03, 0x00, 0x00, 0x00}), 3,
       "its zstd frame asks for a window of 2147483648 bytes, more than the 134217728 allowed"},
      {"a cut header", std::vector<std::uint8_t>(plain.begin(), plain.begin() + 5), 3,
       "its data is not a zstd frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Application::read(zstd_abc_package(c.frame, c.size), HAND_MADE),
                HoldsErrorContaining("blob 0 cannot be decoded: " + std::string(c.error)));
  }
}

// A package of one zstd blob whose content is `content` and whose stored
// frame `frame` is; the sizes and the digest are the content's.
std::vector<std::uint8_t> zstd_package(std::span<const std::uint8_t> frame,
                                       std::span<const std::uint8_t> content) {
  const Digest digest = sha256(content);
  return raw_package([&](schema::Application::Builder root) {
    auto blob = root.initBlobs(1)[0];
    blob.setCodec(schema::BlobCodec::ZSTD);
    blob.setSize(content.size());
    blob.setDigest(capnp::Data::Reader(digest.data(), digest.size()));
    blob.setData(capnp::Data::Reader(frame.data(), frame.size()));
    root.setTotalBlobSize(content.size());
    root.setLargestBlobSize(content.size());
  });
}

// What the zstd tool writes when it reads a pipe: a frame without its
// content size, here of several decoding steps' worth of content.
TEST(PackageFile, ReadsStreamedZstdFramesWithoutAContentSize) {
  std::vector<std::uint8_t> content = noise(3 << 20, 5);
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i % 16 != 0) content[i] = 0x33;  // compressible
  }
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ASSERT_NE(context, nullptr);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(content.size()));
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  ZSTD_outBuffer output{frame.data(), frame.size(), 0};
  std::size_t left = 1;
  while (left != 0) left = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
  ZSTD_freeCCtx(context);
  frame.resize(output.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  auto read = Application::read(zstd_package(frame, content), HAND_MADE);
  ASSERT_THAT(read, HoldsValue());
  ASSERT_EQ(read->blobs.size(), 1u);
  EXPECT_TRUE(read->blobs[0].bytes == content);
}

// A frame that claims 1 GiB and fails after one block: the reader's memory
// grows with what it yielded, not with what it claimed. Measured in a child
// process, whose peak resident size is its own.
TEST(PackageFile, ZstdBombCostsWhatItYieldsNotWhatItClaims) {
  constexpr std::uint64_t CLAIMED = std::uint64_t{1} << 30;
  // An 8-byte content size and a window of 128 KiB.
  std::vector<std::uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0xc0, 0x38};
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(CLAIMED >> (8 * i)));
  frame.insert(frame.end(), {0x02, 0x00, 0x10, 'a'});  // an RLE block of 128 KiB of "a"
  frame.insert(frame.end(), {0x07, 0x00, 0x00});       // a block of the reserved type
  // Long enough for a frame that could hold the claim.
  frame.resize(CLAIMED / detail::ZSTD_MAX_EXPANSION + 64, 0);
  const auto package = raw_package([&](schema::Application::Builder root) {
    auto blob = root.initBlobs(1)[0];
    blob.setCodec(schema::BlobCodec::ZSTD);
    blob.setSize(CLAIMED);
    blob.setDigest(capnp::Data::Reader(frame.data(), sizeof(Digest)));
    blob.setData(capnp::Data::Reader(frame.data(), frame.size()));
    root.setTotalBlobSize(CLAIMED);
    root.setLargestBlobSize(CLAIMED);
  });

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto read = Application::read(package, HAND_MADE);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    if (read || read.error().debug().find("its zstd frame is corrupt") == std::string::npos) {
      _exit(1);
    }
    const long grown_kib = after.ru_maxrss - before.ru_maxrss;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime keeps shadow memory and quarantines freed
    // buffers in amounts that depend on it and the machine, not on the
    // reader: only the refusal counts there.
    static_cast<void>(grown_kib);
    _exit(0);
#else
    _exit(grown_kib < 64 * 1024 ? 0 : 2);
#endif
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused as corrupt, 2: grew by 64 MiB or more";
}

// Four 1 GiB bombs in a few KiB of file, under a budget of 1 GiB: refused
// from the declared totals, before any blob buffer exists.
TEST(PackageFile, BombsBeyondTheBudgetAreRefusedBeforeDecoding) {
  constexpr std::uint64_t CLAIMED = std::uint64_t{1} << 30;
  std::vector<std::uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0};
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(CLAIMED >> (8 * i)));
  frame.insert(frame.end(), {0x03, 0x00, 0x10, 'a'});  // last block: 128 KiB of "a"
  const auto package = raw_package([&](schema::Application::Builder root) {
    auto blobs = root.initBlobs(4);
    for (capnp::uint i = 0; i < blobs.size(); ++i) {
      frame.back() = static_cast<std::uint8_t>('a' + i);
      const Digest digest = sha256(frame);
      blobs[i].setCodec(schema::BlobCodec::ZSTD);
      blobs[i].setSize(CLAIMED);
      blobs[i].setDigest(capnp::Data::Reader(digest.data(), digest.size()));
      blobs[i].setData(capnp::Data::Reader(frame.data(), frame.size()));
    }
    root.setTotalBlobSize(4 * CLAIMED);
    root.setLargestBlobSize(CLAIMED);
  });
  EXPECT_LT(package.size(), std::size_t{4096});
  ReadOptions budget = HAND_MADE;
  budget.max_total_blob_size = CLAIMED;
  EXPECT_THAT(Application::read(package, budget),
              HoldsErrorContaining("Invalid(\"the package declares 4294967296 bytes of blob "
                                   "content, more than the limit of 1073741824\")"));
}

// A write that fails leaves no file behind and the old one as it was.
struct WriteFailure {
  std::string_view name;
  std::function<void(Application&)> change;
  std::string_view error;
  WriteOptions options = {};
};

const WriteFailure WRITE_FAILURES[] = {
    {"a blob index beyond 32 bits",
     [](Application& app) { app.tiles[0].segments[1].blob = std::size_t{1} << 32; },
     "tile 3 segment 1 names blob 4294967296, beyond the 32-bit blob index of a package"},
    {"a binding name that is not UTF-8", [](Application& app) { app.inputs[0].name = "na\xffme"; },
     "inputs binding 0 name is not valid UTF-8"},
    {"a call name that is not UTF-8",
     [](Application& app) { app.host_exchange.calls[0].name = "\xc3"; },
     "host call 0 name is not valid UTF-8"},
    {"two blobs with one digest", [](Application& app) { app.blobs.push_back(app.blobs[0]); },
     "blob 2 repeats the digest "},
    {"a zstd level zstd does not have", [](Application&) {}, "zstd level 99 is outside ",
     WriteOptions{.zstd_level = 99}},
    // Records filled in by hand rather than through `add_blob`.
    {"a blob whose record holds another digest",
     [](Application& app) { app.blobs[1].digest = sha256(std::vector<std::uint8_t>{'x'}); },
     "Invalid(\"blob 1 has content digest "
     "e3e16780becf601d55e4751e7d722ef91d750bb0cea61b1bb5ea8bc308cdf262, but its record holds "
     "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\")"},
    {"blob bytes changed after they were added",
     [](Application& app) {
       app.blobs[0].bytes[3] ^= 1;
       app.blobs[1].bytes[0] ^= 1;
     },
     "Invalid(\"blob 0 has content digest "},
};

TEST(PackageFile, RefusedWritesLeaveTheOldFile) {
  const TempDir dir;
  const fs::path path = dir.path() / "app.qel";
  ASSERT_THAT(sample_application().write(path), HoldsValue());
  const auto old_bytes = file_bytes(path);
  for (const WriteFailure& c : WRITE_FAILURES) {
    SCOPED_TRACE(c.name);
    Application app = sample_application();
    c.change(app);
    EXPECT_THAT(app.write(c.options), HoldsErrorContaining(std::string(c.error)));
    EXPECT_THAT(app.write(path, c.options), HoldsErrorContaining(std::string(c.error)));
    EXPECT_EQ(file_bytes(path), old_bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.qel"});
  }
}

// A blob stored raw above the most a blob stores is refused before any blob
// is hashed (its record's digest is wrong here, and is not what the refusal
// names). Compressed, it is written when its frame fits: packages of such
// blobs exist and stay readable under the default limit.
TEST(PackageFile, BlobAboveTheMostABlobStoresIsRefusedBeforeAnyWork) {
  static_assert(MAX_BLOB_SIZE == 536'870'911);
  static_assert(DEFAULT_MAX_BLOB_SIZE > MAX_BLOB_SIZE);
  Application app = sample_application();
  // Built by hand: the digest index is not needed to write.
  app.blobs.push_back(Blob{.digest = {}, .bytes = std::vector<std::uint8_t>(MAX_BLOB_SIZE + 1)});
  EXPECT_THAT(app.write(WriteOptions{.compress = false}),
              HoldsErrorContaining("Invalid(\"blob 2 has 536870912 bytes, more than the "
                                   "536870911 a blob stored raw holds\")"));
}

TEST(PackageFile, FailedFileWritesAreIoErrorsAndLeaveNothing) {
  const TempDir dir;
  const Application app = sample_application();
  EXPECT_THAT(app.write(dir.path() / "missing" / "app.qel"), HoldsErrorContaining("NotFound"));

  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "keep";
  EXPECT_THAT(app.write(plain / "app.qel"), HoldsErrorContaining("NotADirectory"));
  EXPECT_EQ(file_bytes(plain), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"});
}

// The file size limit cuts the write of the temporary file short, in a
// child process, where the limit and the ignored signal stay.
TEST(PackageFile, WriteCutShortLeavesTheOldFile) {
  const TempDir dir;
  const fs::path path = dir.path() / "app.qel";
  ASSERT_THAT(sample_application().write(path), HoldsValue());
  const auto old_bytes = file_bytes(path);
  Application big = sample_application();
  big.add_blob(noise(64 * 1024, 7));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = 16 * 1024, .rlim_max = 16 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    const auto result = big.write(path);
    if (result) _exit(1);
    const auto* io = std::get_if<PackageError::Io>(&result.error().kind());
    _exit(io != nullptr && io->error.code.value() == EFBIG ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: another error";
  EXPECT_EQ(file_bytes(path), old_bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"app.qel"});
}

TEST(PackageFile, FilesThatAreNoPackageGiveErrors) {
  const TempDir dir;
  EXPECT_THAT(Application::read(dir.path() / "absent.qel"), HoldsErrorContaining("NotFound"));
  EXPECT_THAT(Application::read(dir.path()), HoldsErrorContaining("IsADirectory"));
  std::ofstream(dir.path() / "empty.qel").flush();
  EXPECT_THAT(Application::read(dir.path() / "empty.qel"),
              HoldsErrorContaining("the package message is empty"));
  std::ofstream(dir.path() / "short.qel") << "0123456789";
  EXPECT_THAT(Application::read(dir.path() / "short.qel"),
              HoldsErrorContaining("not a whole number of 8-byte words"));
  // A file that holds more than its size said, as one that grows while it
  // is read does (a /proc file always does), is not read cut short.
  EXPECT_THAT(Application::read("/proc/self/status"),
              HoldsErrorContaining("package file /proc/self/status holds more than the 0 bytes"));
}

// Larger than Cap'n Proto's default traversal limit of 64 MiB.
TEST(PackageFile, LargePackageReadsBack) {
  Application app = sample_application();
  app.add_blob(noise(std::size_t{65} << 20, 3));
  const auto bytes = written(app);
  EXPECT_GT(bytes.size(), std::size_t{64} << 20);
  auto read = Application::read(bytes);
  ASSERT_THAT(read, HoldsValue());
  EXPECT_TRUE(read->blobs == app.blobs);
}

TEST(PackageFile, WriteEmitsThreeEventsAndReadTwo) {
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>(
      std::string(LOGGER_NAME), std::make_shared<spdlog::sinks::ostream_sink_st>(log));
  logger->set_level(spdlog::level::debug);
  logger->set_pattern("%l %v");
  spdlog::register_logger(logger);
  const auto lines = [&] {
    const std::string text = log.str();
    log.str("");
    return std::count(text.begin(), text.end(), '\n');
  };

  const TempDir dir;
  const Application app = sample_application();
  const auto bytes = app.write();
  EXPECT_EQ(lines(), 3);
  ASSERT_THAT(app.write(dir.path() / "app.qel"), HoldsValue());
  EXPECT_EQ(lines(), 3);
  ASSERT_THAT(Application::read(*bytes), HoldsValue());
  EXPECT_EQ(lines(), 2);
  ASSERT_THAT(Application::read(dir.path() / "app.qel"), HoldsValue());
  const std::string text = log.str();
  EXPECT_EQ(lines(), 2);
  EXPECT_NE(text.find("debug reading package file "), std::string::npos) << text;
  EXPECT_NE(text.find("debug read package from qel_package "), std::string::npos) << text;
  spdlog::drop(std::string(LOGGER_NAME));
}

}  // namespace
}  // namespace qel_package
