/*
 * Signs digests with freshly generated keys and checks the text of the signature file and the
 * reasons for refusing one. OpenSSL makes the keys, key_pair turns them into PEM text, and that
 * text is what sign_digest and verify_signature take. Most refusals start from a good signature
 * and change one input: the digest, the file or the key.
 */
#include <qel_package/signature.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <qel_package/digest.hpp>
#include <qel_package/sha256.hpp>

#include "qel_test_support.hpp"

namespace qel_package {
namespace {

using qel_test::HoldsErrorContaining;
using qel_test::HoldsValue;

struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

std::string pem_of(EVP_PKEY* key, bool private_half) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Null cipher and passphrase arguments leave the private key unencrypted, the form sign_digest
  // requires.
  const int ok = private_half
                     ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_PUBKEY(bio, key);
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before
  // BIO_free.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// Takes ownership of the key and frees it once both halves are text, so a caller must not use it
// afterwards.
KeyPair key_pair(EVP_PKEY* key) {
  KeyPair pair{pem_of(key, true), pem_of(key, false)};
  EVP_PKEY_free(key);
  return pair;
}

KeyPair ed25519_pair() { return key_pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

const Digest DIGEST = sha256(std::vector<std::uint8_t>{1, 2, 3});
const Digest OTHER = sha256(std::vector<std::uint8_t>{4, 5, 6});

TEST(Signature, FileIsTheDocumentedText) {
  const KeyPair keys = ed25519_pair();
  const auto file = sign_digest(DIGEST, keys.private_pem);
  ASSERT_THAT(file, HoldsValue());
  // Fixed offsets are used below, and substr throws when its start lies past the end, so the size
  // is settled first.
  ASSERT_EQ(file->size(), SIGNATURE_FILE_BYTES);
  // The four header lines take 24, 18, 33 and 72 bytes, 147 in sum; the signature line adds 10 +
  // 128 + 1 for a file of 286 bytes.
  EXPECT_EQ(file->substr(0, 147),
            "qel-signature version 1\nalgorithm ed25519\nsigned qel application digest v1\n"
            "digest " +
                hex_digest(DIGEST) + "\n");
  EXPECT_THAT(file->substr(147), testing::MatchesRegex("signature [0-9a-f]{128}\n"));
  // Ed25519 signatures are deterministic: one key signs one digest one way.
  EXPECT_EQ(sign_digest(DIGEST, keys.private_pem).value(), *file);
  EXPECT_THAT(verify_signature(DIGEST, *file, keys.public_pem), HoldsValue());
}

TEST(Signature, RefusesWhatDoesNotHold) {
  const KeyPair keys = ed25519_pair();
  const KeyPair stranger = ed25519_pair();
  const std::string file = sign_digest(DIGEST, keys.private_pem).value();
  std::string flipped_signature = file;
  // The hex digits start at byte 157, so index 200 is one of them. Putting '1' for '0' and '0' for
  // anything else changes the digit and keeps it hex, so the refusal comes from the verification
  // and not from the format.
  flipped_signature[200] = flipped_signature[200] == '0' ? '1' : '0';
  std::string flipped_header = file;
  flipped_header[3] ^= 1;
  std::string uppercase = file;
  // Writes 'A' whatever digit stood there; the refusal shows that uppercase hex is not accepted.
  uppercase[160] = static_cast<char>(std::toupper(static_cast<unsigned char>('a')));
  const struct {
    const char* name;
    Digest digest;
    std::string file;
    std::string key;
    const char* refusal;
  } cases[] = {
      {"another key", DIGEST, file, stranger.public_pem, "does not verify with this public key"},
      {"another package", OTHER, file, keys.public_pem, "is of the application digest"},
      {"a flipped signature digit", DIGEST, flipped_signature, keys.public_pem, "does not verify"},
      {"a flipped header byte", DIGEST, flipped_header, keys.public_pem, "byte 0 differs"},
      {"a digit out of the alphabet", DIGEST, uppercase, keys.public_pem,
       "line of 128 hex digits at byte 147"},
      {"a truncated file", DIGEST, file.substr(0, 200), keys.public_pem, "has 200 bytes"},
      {"an empty file", DIGEST, "", keys.public_pem, "has 0 bytes"},
      {"a private key for the public one", DIGEST, file, keys.private_pem,
       "not an unencrypted PEM public key"},
      {"no key at all", DIGEST, file, "hello", "not an unencrypted PEM public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(verify_signature(c.digest, c.file, c.key), HoldsErrorContaining(c.refusal));
  }
}

TEST(Signature, SignsOnlyWithAnEd25519PrivateKey) {
  // EVP_PKEY_Q_keygen is variadic and reads the RSA bit count as a size_t, so a plain int literal
  // would be the wrong type.
  const KeyPair rsa = key_pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
  EXPECT_THAT(
      sign_digest(DIGEST, rsa.private_pem),
      HoldsErrorContaining("the private key is an RSA key; signatures need an Ed25519 key"));
  // The signature itself is good, so the refusal has to come from the type of the public key.
  EXPECT_THAT(verify_signature(DIGEST, sign_digest(DIGEST, ed25519_pair().private_pem).value(),
                               rsa.public_pem),
              HoldsErrorContaining("the public key is an RSA key"));
  EXPECT_THAT(sign_digest(DIGEST, ed25519_pair().public_pem),
              HoldsErrorContaining("not an unencrypted PEM private key"));
  EXPECT_THAT(sign_digest(DIGEST, ""), HoldsErrorContaining("not an unencrypted PEM private key"));
}

}  // namespace
}  // namespace qel_package
