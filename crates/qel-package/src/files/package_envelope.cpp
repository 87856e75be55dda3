// Reading the envelope of a package message: producer, format version,
// stored digest and the stored form of each blob.

#include <qel_package/package_envelope.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <capnp/serialize.h>

#include <qel_package/mapping.hpp>

#include <qel_internal/try.hpp>

#include "detail/invalid.hpp"
#include "files/detail/capnp_fetch.hpp"
#include "files/detail/file_io.hpp"
#include "files/detail/message_words.hpp"

namespace qel_package {
namespace {

using detail::fetch;
using detail::fetch_text;
using detail::invalid;

// The envelope reads each blob's pointers once and copies no data, so the
// message's own size bounds the traversal.
std::expected<PackageEnvelope, PackageError> decode_envelope(std::span<const std::uint8_t> bytes) {
  // The bytes are read in place as words, so they must start on a word boundary. The division
  // drops a trailing partial word: 20 bytes give 2 words.
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              bytes.size() / sizeof(capnp::word));
  const capnp::ReaderOptions options = detail::bounded_reader_options(words.size());
  // The constructor parses the segment table and can fail, so it runs inside fetch. The reader
  // lives on the heap because it cannot be moved into a result.
  QEL_ASSIGN_OR_RETURN(auto reader, fetch([&] {
                         return std::make_unique<capnp::FlatArrayMessageReader>(words, options);
                       }));
  QEL_ASSIGN_OR_RETURN(auto root, fetch([&] { return reader->getRoot<schema::Application>(); }));

  PackageEnvelope envelope;
  envelope.format_version = root.getFormatVersion();
  QEL_ASSIGN_OR_RETURN(auto producer, fetch_text([&] { return root.getProducer(); }));
  envelope.producer = std::move(producer);

  QEL_ASSIGN_OR_RETURN(auto digest, fetch([&] { return root.getDigest(); }));
  // An empty digest is accepted and leaves envelope.digest at its initial value. Any other length
  // must match exactly, which also keeps the copy below in bounds.
  if (digest.size() != 0) {
    if (digest.size() != sizeof(Digest)) {
      return invalid("the package digest has {} bytes instead of {}", digest.size(),
                     sizeof(Digest));
    }
    Digest value;
    std::memcpy(value.data(), digest.begin(), value.size());
    envelope.digest = value;
  }

  QEL_ASSIGN_OR_RETURN(auto blobs, fetch([&] { return root.getBlobs(); }));
  // The claimed count is capped by the message's size: 100 words claiming a million blobs reserve
  // room for only 100.
  envelope.blobs.reserve(std::min<std::size_t>(blobs.size(), words.size()));
  for (capnp::uint i = 0; i < blobs.size(); ++i) {
    const auto blob = blobs[i];
    const schema::BlobCodec codec = blob.getCodec();
    // An enum read from a message can hold a number the schema does not define, so it is checked
    // before use and reported by that number.
    if (codec != schema::BlobCodec::RAW && codec != schema::BlobCodec::ZSTD) {
      return std::unexpected(PackageError(NotInSchema{static_cast<std::uint16_t>(codec)}));
    }
    QEL_ASSIGN_OR_RETURN(auto data, fetch([&] { return blob.getData(); }));
    envelope.blobs.push_back(
        StoredBlob{.codec = codec, .size = blob.getSize(), .stored_size = data.size()});
  }
  return envelope;
}

}  // namespace

// Success says nothing about tiles, bindings or the host exchange, which decode_envelope does not
// visit.
std::expected<PackageEnvelope, PackageError> read_package_envelope(
    std::span<const std::uint8_t> bytes) {
  return detail::decode_message_words(
      bytes, "the package message",
      [](std::span<const std::uint8_t> words) { return decode_envelope(words); });
}

std::string_view blob_codec_name(schema::BlobCodec codec) {
  switch (codec) {
    case schema::BlobCodec::RAW: return "raw";
    case schema::BlobCodec::ZSTD: return "zstd";
    // Reached for codec numbers outside the schema, which decode_envelope rejects but another
    // caller may pass.
    default: return "unknown";
  }
}

}  // namespace qel_package
