#include <qel_package/canonical.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // for the frame header's size
#include <zstd.h>

#include <qel/version.hpp>

#include <qel_package/mapping.hpp>

#include "qel_test_support.hpp"
#include "sample_application.hpp"

namespace qel_package {
namespace {

using qel_test::HoldsErrorContaining;
using qel_test::HoldsErrorOf;
using qel_test::HoldsValue;

// The sample, with a third blob that the writer compresses.
Application small_package() {
  Application app = qel_package_test::sample_application();
  std::vector<std::uint8_t> pattern(512);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % 5);
  app.add_blob(pattern);
  app.tiles[0].segments.push_back(qel_package_test::segment(4096, 512, 0, 512, 2));
  return app;
}

// The text of an `Invalid` refusal; empty for anything else.
std::string refusal(const std::expected<Application, PackageError>& checked) {
  if (checked) return {};
  const auto* invalid = std::get_if<PackageError::Invalid>(&checked.error().kind());
  return invalid != nullptr ? invalid->text : std::string{};
}

std::vector<std::uint8_t> written(const Application& app, const WriteOptions& options = {}) {
  auto bytes = app.write(options);
  EXPECT_THAT(bytes, HoldsValue());
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(CheckCanonical, AcceptsWhatTheWriterWrites) {
  const Application sample = small_package();
  const struct {
    const char* name;
    Application app;
    WriteOptions options;
  } cases[] = {
      {"default", sample, {}},
      {"uncompressed", sample, {.compress = false}},
      {"highest level", sample, {.zstd_level = 19}},
      {"one thread", sample, {.threads = 1}},
      {"empty", Application{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = written(c.app, c.options);
    const auto checked = check_canonical(bytes, {.validate = false});
    ASSERT_THAT(checked, HoldsValue());
    EXPECT_EQ(checked->build_digest(), c.app.build_digest());
  }
}

TEST(CheckCanonical, ReturnsTheReadersRefusalAsItIs) {
  std::vector<std::uint8_t> bytes = written(small_package());
  bytes.resize(bytes.size() - 8);
  const auto read = Application::read(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(check_canonical(bytes).error(), read.error());
}

// Where the compressed blocks of the package's zstd frames lie: the bytes
// after each frame's header.
std::vector<std::pair<std::size_t, std::size_t>> compressed_blocks(
    const std::vector<std::uint8_t>& file) {
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(file.data()),
                                              file.size() / 8);
  capnp::FlatArrayMessageReader reader(words);
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (const auto blob : reader.getRoot<schema::Application>().getBlobs()) {
    if (blob.getCodec() != schema::BlobCodec::ZSTD) continue;
    const auto data = blob.getData();
    const auto begin = static_cast<std::size_t>(data.begin() - file.data());
    blocks.emplace_back(begin + ZSTD_frameHeaderSize(data.begin(), data.size()),
                        begin + data.size());
  }
  return blocks;
}

// Every single-bit change of a small package is refused either by the reader
// or by the canonical check: nothing the digest leaves open passes both. The
// one exception is by design: a zstd frame's compressed blocks are taken as
// stored (another zstd build compresses differently), and a few of their
// bits do not change what they decode to.
TEST(CheckCanonical, EveryBitFlipFailsReadingOrTheCheck) {
  const std::vector<std::uint8_t> original = written(small_package());
  ASSERT_THAT(check_canonical(original), HoldsValue());
  const auto blocks = compressed_blocks(original);
  ASSERT_EQ(blocks.size(), 1u);
  const auto in_block = [&](std::size_t offset) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const auto& block) {
      return offset >= block.first && offset < block.second;
    });
  };
  std::size_t read_anyway = 0;
  std::vector<std::string> names;
  for (std::size_t offset = 0; offset < original.size(); ++offset) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<std::uint8_t> flipped = original;
      flipped[offset] ^= static_cast<std::uint8_t>(1u << bit);
      if (!Application::read(flipped)) continue;
      ++read_anyway;
      const auto checked = check_canonical(flipped);
      if (in_block(offset)) {
        // What such a frame decodes to is what the digest covers.
        if (checked) {
          EXPECT_EQ(checked->blobs, Application::read(original)->blobs);
        }
        continue;
      }
      ASSERT_THAT(checked, HoldsErrorOf<PackageError::Invalid>())
          << "byte " << offset << " bit " << bit;
      const std::string text = refusal(checked);
      EXPECT_THAT(text, testing::HasSubstr("byte " + std::to_string(offset)));
      names.push_back(text);
    }
  }
  // The flips that the digest does not see are there, in padding and in the producer.
  EXPECT_GT(read_anyway, 0u);
  EXPECT_THAT(names, testing::Contains(testing::HasSubstr("(padding")));
  EXPECT_THAT(names, testing::Contains(testing::HasSubstr("producer")));
}

TEST(CheckCanonical, NamesWhatLiesAtTheFirstDifference) {
  const std::vector<std::uint8_t> original = written(small_package());
  const std::string producer = "qel_package ";
  const auto at = std::search(original.begin(), original.end(), producer.begin(), producer.end());
  ASSERT_NE(at, original.end());
  const auto offset = static_cast<std::size_t>(at - original.begin());

  // Another version's producer text, of the same length.
  std::vector<std::uint8_t> other = original;
  other[offset + 4] = 'X';
  EXPECT_THAT(refusal(check_canonical(other)),
              testing::HasSubstr(
                  "byte " + std::to_string(offset + 4) +
                  " differs, and the package's producer is \"qel_Xackage " + QEL_VERSION_STRING +
                  "\", where this library writes \"qel_package " + QEL_VERSION_STRING + "\""));

  // The byte behind the producer's terminating NUL pads its last word.
  const std::size_t text_end = offset + std::string("qel_package " QEL_VERSION_STRING).size();
  std::vector<std::uint8_t> padded = original;
  if ((text_end + 1) % 8 != 0) {
    padded[text_end + 1] = 1;
    EXPECT_THAT(check_canonical(padded),
                HoldsErrorContaining("byte " + std::to_string(text_end + 1) +
                                     " (padding after producer) is 0x01, where the writer puts "
                                     "0x00"));
  }

  std::vector<std::uint8_t> longer = original;
  longer.resize(longer.size() + 8);
  EXPECT_THAT(check_canonical(longer), HoldsErrorContaining("follow the package message"));
}

// A zstd frame of `content` made with `content_size` and `checksum` as
// zstd's frame parameters, with the header's unused bit set if asked.
std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& content, int content_size,
                                   int checksum, bool unused_bit = false) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(content.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum);
  const std::size_t size =
      ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(ZSTD_isError(size) ? 0 : size);
  if (unused_bit && frame.size() > 4) frame[4] |= 0x10;
  return frame;
}

// A frame of as many words as its content, small enough for the writer to
// keep it: one that can take the place of the raw content in a package
// without moving anything else.
struct SameSizeFrame {
  std::vector<std::uint8_t> content;
  std::vector<std::uint8_t> frame;
};
SameSizeFrame same_size_frame(int content_size, int checksum, bool unused_bit = false) {
  for (std::size_t size = 9; size < 256; ++size) {
    const std::vector<std::uint8_t> content(size, 0xab);
    std::vector<std::uint8_t> frame = frame_of(content, content_size, checksum, unused_bit);
    if ((frame.size() + 7) / 8 == (size + 7) / 8 && frame.size() <= size - size / 8) {
      return {content, frame};
    }
  }
  ADD_FAILURE() << "no content gives a frame of its own size in words";
  return {};
}

// A zstd frame made with settings the writer does not use decodes to the
// right content, so the reader takes it; the check does not. The frame
// replaces a raw blob of as many words, so the layout stays the writer's.
TEST(CheckCanonical, RefusesStoredFormsTheWriterDoesNotChoose) {
  const struct {
    const char* name;
    SameSizeFrame blob;
    const char* refusal;
  } cases[] = {
      {"checksum", same_size_frame(1, 1), "carries a checksum"},
      {"no content size", same_size_frame(0, 0), "declares no content size"},
      {"unused header bit", same_size_frame(1, 0, true), "sets the unused bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.blob.frame.empty());
    Application app;
    app.add_blob(c.blob.content);
    std::vector<std::uint8_t> file = written(app, {.compress = false});
    const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(file.data()),
                                                file.size() / 8);
    capnp::FlatArrayMessageReader reader(words);
    const auto blob = reader.getRoot<schema::Application>().getBlobs()[0];
    const auto fields = capnp::Schema::from<schema::Blob>();
    const auto data_section = capnp::AnyStruct::Reader(blob).getDataSection();
    const auto at = [&](const std::uint8_t* pointer) {
      return static_cast<std::size_t>(pointer - file.data());
    };
    const std::size_t codec = at(data_section.begin()) +
                              2 * fields.getFieldByName("codec").getProto().getSlot().getOffset();
    const std::size_t pointer =
        at(data_section.end()) + 8 * fields.getFieldByName("data").getProto().getSlot().getOffset();
    const std::size_t content = at(blob.getData().begin());
    const auto zstd = static_cast<std::uint16_t>(schema::BlobCodec::ZSTD);
    std::memcpy(&file[codec], &zstd, sizeof(zstd));
    std::fill_n(&file[content], c.blob.content.size(), 0);
    std::copy(c.blob.frame.begin(), c.blob.frame.end(), &file[content]);
    // A byte list's element count is the pointer's upper 29 bits.
    std::uint64_t word = 0;
    std::memcpy(&word, &file[pointer], 8);
    word = (word & ((std::uint64_t{1} << 35) - 1)) | (std::uint64_t{c.blob.frame.size()} << 35);
    std::memcpy(&file[pointer], &word, 8);

    ASSERT_THAT(Application::read(file), HoldsValue());
    EXPECT_THAT(check_canonical(file), HoldsErrorContaining(c.refusal));
  }
}

}  // namespace
}  // namespace qel_package
