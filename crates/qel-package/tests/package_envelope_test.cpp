/*
 * Checks the envelope reader, which takes a package's version, producer, digest and blob sizes
 * from its bytes, against two sources. Packages from the application's own writer must give back
 * what was stored. Messages built by hand or from raw bytes cover short digests, unknown codecs
 * and broken framing, which `message_bytes` or a plain byte vector passes to the reader.
 */
#include <qel_package/package_envelope.hpp>

#include <cstdint>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <qel_package/package_file.hpp>

#include "qel_test_support.hpp"
#include "sample_application.hpp"

namespace qel_package {
namespace {

using qel_test::HoldsError;

std::vector<std::uint8_t> message_bytes(capnp::MessageBuilder& builder) {
  // `words` owns the flat message and `bytes` only points into it, so the return copies the bytes
  // out before `words` is destroyed.
  const auto words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

TEST(PackageEnvelope, ReportsWhatTheWriterStored) {
  auto app = qel_package_test::sample_application();
  app.add_blob(std::vector<std::uint8_t>(4096, 0x5a));  // compresses
  const auto bytes = app.write();
  ASSERT_TRUE(bytes.has_value());
  const auto envelope = read_package_envelope(*bytes);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().debug();
  EXPECT_EQ(envelope->format_version, PACKAGE_FORMAT_VERSION);
  EXPECT_TRUE(envelope->producer.starts_with("qel_package "));
  EXPECT_EQ(envelope->digest, app.build_digest());
  // The sample brings two blobs, so the one added above has index 2.
  ASSERT_EQ(envelope->blobs.size(), 3u);
  EXPECT_EQ(envelope->blobs[0],
            (StoredBlob{.codec = schema::BlobCodec::RAW, .size = 64, .stored_size = 64}));
  EXPECT_EQ(envelope->blobs[2].codec, schema::BlobCodec::ZSTD);
  EXPECT_EQ(envelope->blobs[2].size, 4096u);
  // The frame's exact length is up to zstd; only the bound is fixed.
  EXPECT_LT(envelope->blobs[2].stored_size, 4096u);

  // An unaligned view reads the same.
  std::vector<std::uint8_t> shifted(bytes->size() + 1);
  std::copy(bytes->begin(), bytes->end(), shifted.begin() + 1);
  EXPECT_EQ(read_package_envelope(std::span(shifted).subspan(1)), envelope);
}

TEST(PackageEnvelope, RefusesWhatItCannotRead) {
  {
    SCOPED_TRACE("not whole words");
    // 12 bytes are one and a half 8-byte words.
    const std::vector<std::uint8_t> bytes(12);
    EXPECT_THAT(read_package_envelope(bytes), qel_test::HoldsErrorContaining("Invalid"));
  }
  {
    SCOPED_TRACE("segment table beyond the bytes");
    std::vector<std::uint8_t> bytes(16, 0);
    // Bytes 0 to 3 hold the segment count minus one, so zero means one segment; bytes 4 to 7 hold
    // its size in words, little-endian.
    bytes[4] = 0xff;  // first segment of 255 words in a message of one
    EXPECT_THAT(read_package_envelope(bytes), qel_test::HoldsErrorContaining("Capnp"));
  }
  {
    SCOPED_TRACE("short digest and unknown codec");
    capnp::MallocMessageBuilder builder;
    auto root = builder.initRoot<schema::Application>();
    const std::uint8_t three[3] = {1, 2, 3};
    root.setDigest(capnp::Data::Reader(three, 3));
    EXPECT_THAT(read_package_envelope(message_bytes(builder)),
                qel_test::HoldsErrorContaining("digest has 3 bytes"));
    // With the digest emptied, the short one no longer causes a refusal, and the same message gets
    // as far as its codec.
    root.setDigest(capnp::Data::Reader());
    root.initBlobs(1)[0].setCodec(static_cast<schema::BlobCodec>(7));
    EXPECT_THAT(read_package_envelope(message_bytes(builder)),
                HoldsError(PackageError(NotInSchema{7})));
  }
}

TEST(PackageEnvelope, MessageWithoutDigestHasNone) {
  capnp::MallocMessageBuilder builder;
  // The digest pointer stays null, which must read as no digest rather than as an error.
  builder.initRoot<schema::Application>().setProducer("by hand");
  const auto envelope = read_package_envelope(message_bytes(builder));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->producer, "by hand");
  EXPECT_EQ(envelope->digest, std::nullopt);
  EXPECT_EQ(blob_codec_name(schema::BlobCodec::ZSTD), "zstd");
  EXPECT_EQ(blob_codec_name(static_cast<schema::BlobCodec>(9)), "unknown");
}

}  // namespace
}  // namespace qel_package
