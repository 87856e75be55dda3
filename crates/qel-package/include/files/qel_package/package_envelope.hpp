// What a package file says about itself beside its records.
//
// `Application::read` returns the records only; tools that show a package
// also want the producer, the format version, the stored digest and how each
// blob is stored. `read_package_envelope` reads just those fields, trusting
// the bytes no more than the package reader does, and decodes no blob.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <qel_package/schema/application.capnp.h>
#include <qel_package/error.hpp>
#include <qel_package/records.hpp>

namespace qel_package {

/// How one blob is stored: its codec, its content size and its stored size.
struct StoredBlob {
  schema::BlobCodec codec = schema::BlobCodec::RAW;
  std::uint64_t size = 0;         // content bytes, as the blob declares them
  std::uint64_t stored_size = 0;  // bytes of the stored form (`Blob.data`)

  friend bool operator==(const StoredBlob&, const StoredBlob&) = default;
};

/// The fields of a package message that are not records.
struct PackageEnvelope {
  std::uint32_t format_version = 0;
  std::string producer;
  std::optional<Digest> digest;   // absent when the message stores none
  std::vector<StoredBlob> blobs;  // in `Application::blobs` order

  friend bool operator==(const PackageEnvelope&, const PackageEnvelope&) = default;
};

/// Reads the envelope of a package message. Hostile bytes give an error
/// value: a malformed message as `Capnp`, a producer that is not UTF-8 as
/// `Utf8`, a codec outside the schema as `SchemaEnum`, a digest of the wrong
/// length as `Invalid`. Does not check what `Application::read` checks.
[[nodiscard]] std::expected<PackageEnvelope, PackageError> read_package_envelope(
    std::span<const std::uint8_t> bytes);

/// The schema name of `codec`: "raw" or "zstd"; "unknown" for other values.
[[nodiscard]] std::string_view blob_codec_name(schema::BlobCodec codec);

}  // namespace qel_package
