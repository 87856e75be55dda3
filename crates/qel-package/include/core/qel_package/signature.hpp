// Detached Ed25519 signatures over the application digest.
//
// A signature vouches for an application through its digest
// (`Application::build_digest`), so it holds for every package file of that
// application, whatever its producer or stored forms. What is signed is the
// message `SIGNED_DOMAIN`, one NUL byte, then the 32 digest bytes (58 bytes):
// the prefix keeps the signature from passing for one over any other 32
// bytes that the same key signs.
//
// The signature file, version 1, is ASCII text of exactly 286 bytes, five
// lines, each ended by one LF (0x0a), nothing before, between or after:
//
//   bytes   0..23   "qel-signature version 1\n"             (names the format)
//   bytes  24..41   "algorithm ed25519\n"                   (pure Ed25519, RFC 8032)
//   bytes  42..74   "signed qel application digest v1\n"    (what is signed, above)
//   bytes  75..146  "digest " + 64 lowercase hex digits + "\n"
//                   (the application digest signed, so that a signature laid
//                   beside the wrong package says so)
//   bytes 147..285  "signature " + 128 lowercase hex digits + "\n"
//                   (the 64 signature bytes, first byte first)
//
// A reader refuses any other bytes; a later version changes the first line.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <qel_package/error.hpp>
#include <qel_package/records.hpp>

namespace qel_package {

/// The text before the NUL and the digest in what a signature signs.
inline constexpr std::string_view SIGNED_DOMAIN = "qel application digest v1";

/// Bytes of a version 1 signature file.
inline constexpr std::size_t SIGNATURE_FILE_BYTES = 286;

/// The version 1 signature file of `digest`, signed with the Ed25519 private
/// key in `private_key_pem` (PEM "PRIVATE KEY", unencrypted, as
/// `openssl genpkey -algorithm ed25519` writes it). Another kind of key, an
/// encrypted key or text that is no key is `Invalid` saying which.
[[nodiscard]] std::expected<std::string, PackageError> sign_digest(
    const Digest& digest, std::string_view private_key_pem);

/// Checks that `signature_file` is a version 1 signature file of `digest`
/// made with the private half of the Ed25519 key in `public_key_pem` (PEM
/// "PUBLIC KEY"). A malformed file, a signature of another digest, one that
/// the key does not confirm or an unusable key is `Invalid` saying which.
[[nodiscard]] std::expected<void, PackageError> verify_signature(const Digest& digest,
                                                                 std::string_view signature_file,
                                                                 std::string_view public_key_pem);

}  // namespace qel_package
