// Whether a package file is exactly what this library's writer makes of it.
//
// The application digest covers the records and, through each blob's
// SHA-256, the blob contents; it does not cover the producer text, the
// stored form of a blob (raw or which zstd frame), nor the padding that the
// message encoding leaves between fields. Two files with one digest may
// therefore differ in those bytes. `check_canonical` closes that gap for a
// reader that wants the one encoding: the file must be, byte for byte, what
// `Application::write` of this library version writes for what it holds.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include <qel_package/error.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>

namespace qel_package {

/// Reads `file` as `Application::read` does with `options` (its failures are
/// returned as they are), then encodes what it holds again as `write` does:
/// the records, the digest, this library's producer text, and each blob in
/// its stored form as found (the codec and stored bytes; recompressing could
/// differ between zstd builds), which must be a form the writer chooses (a
/// zstd frame only where it saves an eighth, declaring its content size,
/// without checksum or dictionary). Returns the application when the file is
/// that encoding byte for byte; otherwise `Invalid` naming the first
/// differing byte and what the encoding holds there (padding, the producer,
/// a field), or the rule a stored form breaks. A package written by another
/// version of the library fails with a text that names its producer.
[[nodiscard]] std::expected<Application, PackageError> check_canonical(
    std::span<const std::uint8_t> file, const ReadOptions& options = {});

}  // namespace qel_package
