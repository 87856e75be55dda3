// Ed25519 signing and checking of application digests through OpenSSL 3's
// EVP interface, and the version 1 signature file (see signature.hpp).

#include <qel_package/signature.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <qel_package/digest.hpp>

#include <qel_internal/try.hpp>

#include "detail/invalid.hpp"

namespace qel_package {
namespace {

using detail::invalid;

constexpr std::string_view FORMAT_LINE = "qel-signature version 1\n";
constexpr std::string_view ALGORITHM_LINE = "algorithm ed25519\n";
constexpr std::string_view SIGNED_LINE = "signed qel application digest v1\n";
constexpr std::string_view DIGEST_PREFIX = "digest ";
constexpr std::string_view SIGNATURE_PREFIX = "signature ";
constexpr std::size_t SIGNATURE_BYTES = 64;

// Position 7 follows "signed ", so the line in the file names the very domain that goes into the
// signed bytes.
static_assert(SIGNED_LINE.substr(7, SIGNED_DOMAIN.size()) == SIGNED_DOMAIN);
// With a digest of 32 bytes the lines take 24 + 18 + 33 + 72 + 139 = 286 bytes. `parse` relies on
// this sum: once the file has that size, each line it cuts out has its full length.
static_assert(FORMAT_LINE.size() + ALGORITHM_LINE.size() + SIGNED_LINE.size() +
                  DIGEST_PREFIX.size() + 2 * sizeof(Digest) + 1 + SIGNATURE_PREFIX.size() +
                  2 * SIGNATURE_BYTES + 1 ==
              SIGNATURE_FILE_BYTES);

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// OpenSSL's reason for the latest failure of this thread, and an empty queue after it.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  std::string reason = code != 0 && ERR_reason_error_string(code) != nullptr
                           ? ERR_reason_error_string(code)
                           : "unknown reason";
  // Entries left in the queue could be reported as the reason of a later, unrelated failure on
  // this thread.
  ERR_clear_error();
  return reason;
}

// Refuses to ask for a passphrase: an encrypted key fails to load.
int no_passphrase(char*, int, int, void*) { return -1; }

// `pem` as a key of `kind` ("private" or "public"), which must be Ed25519.
std::expected<Key, PackageError> load_key(std::string_view pem, bool is_private) {
  const std::string_view kind = is_private ? "private" : "public";
  // The memory BIO takes its length as an int, and -1 means text up to a NUL: a size of 4294967295
  // would turn into just that.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return invalid("the {} key text of {} bytes is too long", kind, pem.size());
  }
  const std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return invalid("cannot read the {} key: {}", kind, openssl_reason());
  // Given no callback, OpenSSL would ask for the passphrase on the terminal, which would block a
  // program that runs unattended. The BIO reads `pem` in place, so the text must outlive it, as it
  // does here.
  Key key(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr)
                     : PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) {
    return invalid(
        "the {} key is not an unencrypted PEM {} key ({}){}", kind, kind, openssl_reason(),
        is_private ? "" : "; openssl pkey -in KEY.pem -pubout writes the public half of a key");
  }
  // The PEM readers accept keys of other algorithms too, such as RSA, so the type has to be
  // checked after loading.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    const char* name = EVP_PKEY_get0_type_name(key.get());
    return invalid(
        "the {} key is an {} key; signatures need an Ed25519 key (openssl genpkey -algorithm "
        "ed25519)",
        kind, name != nullptr ? name : "unknown");
  }
  return key;
}

// What Ed25519 signs for `digest`.
std::vector<std::uint8_t> signed_message(const Digest& digest) {
  // The domain text and the zero byte that ends it keep a signature made for another purpose from
  // counting as one of an application digest. Signing and checking both build their message here;
  // a change to it makes existing signature files fail.
  std::vector<std::uint8_t> message(SIGNED_DOMAIN.begin(), SIGNED_DOMAIN.end());
  message.push_back(0);
  message.insert(message.end(), digest.begin(), digest.end());
  return message;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 15];
  }
  return out;
}

// Lowercase hex digits only, as the writer writes them.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view digits) {
  // Uppercase digits give -1 as well, so a digest or signature has just one accepted spelling.
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  // Digits are taken in pairs; `hex_line` asks for 2 * `count` of them, so none is left over.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int high = value(digits[i]);
    const int low = value(digits[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example "a7" gives 10 * 16 + 7 = 167.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

struct ParsedSignature {
  Digest digest;
  std::vector<std::uint8_t> signature;
};

// A line `prefix` + `count` bytes in hex + LF at `at` of `file`.
std::expected<std::vector<std::uint8_t>, PackageError> hex_line(std::string_view file,
                                                                std::size_t& at,
                                                                std::string_view prefix,
                                                                std::size_t count) {
  // `parse` has checked the size of the whole file, so `at` lies inside it and the line is
  // complete; without that, `substr` could throw or give a shorter line.
  const std::string_view line = file.substr(at, prefix.size() + 2 * count + 1);
  // The digits are decoded before the prefix is compared, but the result is used only if the
  // prefix, the line end and the digits are all right.
  auto bytes = from_hex(line.substr(prefix.size(), 2 * count));
  if (!line.starts_with(prefix) || line.back() != '\n' || !bytes) {
    return invalid("the signature file has no \"{}\" line of {} hex digits at byte {}",
                   prefix.substr(0, prefix.size() - 1), 2 * count, at);
  }
  // `at` moves only on success, so the error above names the byte where the expected line should
  // begin.
  at += line.size();
  return std::move(*bytes);
}

std::expected<ParsedSignature, PackageError> parse(std::string_view file) {
  // An exact size refuses cut files and trailing bytes at once, and makes the fixed positions
  // below valid.
  if (file.size() != SIGNATURE_FILE_BYTES) {
    return invalid("the signature file has {} bytes; a version 1 signature file has {}",
                   file.size(), SIGNATURE_FILE_BYTES);
  }
  // The three fixed lines start at bytes 0, 24 and 42, the digest line at 75 and the signature
  // line at 147, which ends at 286.
  std::size_t at = 0;
  for (const std::string_view line : {FORMAT_LINE, ALGORITHM_LINE, SIGNED_LINE}) {
    if (file.substr(at, line.size()) != line) {
      return invalid(
          "the signature file does not start with the lines of a version 1 "
          "Ed25519 signature: byte {} differs from \"{}\"",
          at, line.substr(0, line.size() - 1));
    }
    at += line.size();
  }
  ParsedSignature parsed;
  QEL_ASSIGN_OR_RETURN(auto digest, hex_line(file, at, DIGEST_PREFIX, sizeof(Digest)));
  // `hex_line` returned exactly `sizeof(Digest)` bytes, so the copy fills the digest and does not
  // run past it.
  std::copy(digest.begin(), digest.end(), parsed.digest.begin());
  QEL_ASSIGN_OR_RETURN(parsed.signature, hex_line(file, at, SIGNATURE_PREFIX, SIGNATURE_BYTES));
  return parsed;
}

}  // namespace

std::expected<std::string, PackageError> sign_digest(const Digest& digest,
                                                     std::string_view private_key_pem) {
  QEL_ASSIGN_OR_RETURN(const Key key, load_key(private_key_pem, true));
  const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  const std::vector<std::uint8_t> message = signed_message(digest);
  std::array<std::uint8_t, SIGNATURE_BYTES> signature{};
  // The call reads this as the room in the buffer and writes back the length of the signature,
  // which must still be 64.
  std::size_t size = signature.size();
  // Ed25519 hashes the message itself: no digest algorithm is named.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size()) {
    return invalid("cannot sign: {}", openssl_reason());
  }
  std::string file;
  file.reserve(SIGNATURE_FILE_BYTES);
  // The lines must come in the order in which `parse` reads them, each ending in a single LF.
  file.append(FORMAT_LINE).append(ALGORITHM_LINE).append(SIGNED_LINE);
  file.append(DIGEST_PREFIX).append(hex(digest)).append("\n");
  file.append(SIGNATURE_PREFIX).append(hex(signature)).append("\n");
  return file;
}

std::expected<void, PackageError> verify_signature(const Digest& digest,
                                                   std::string_view signature_file,
                                                   std::string_view public_key_pem) {
  QEL_ASSIGN_OR_RETURN(const ParsedSignature parsed, parse(signature_file));
  // Comparing the digests before the key is loaded gives a signature of another package its own
  // message, whatever the key. This comparison alone proves nothing about who signed.
  if (parsed.digest != digest) {
    return invalid("the signature is of the application digest {}, not of this package's {}",
                   hex_digest(parsed.digest), hex_digest(digest));
  }
  QEL_ASSIGN_OR_RETURN(const Key key, load_key(public_key_pem, false));
  const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  // The message is built from the caller's digest, so the signature is checked against the package
  // at hand and not merely against what the file says of itself.
  const std::vector<std::uint8_t> message = signed_message(digest);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return invalid("cannot check the signature: {}", openssl_reason());
  }
  // Only 1 means that the signature holds: 0 is a mismatch and a negative value another failure,
  // and both are refused with the same text.
  if (EVP_DigestVerify(context.get(), parsed.signature.data(), parsed.signature.size(),
                       message.data(), message.size()) != 1) {
    // The queue is emptied here because this error, unlike the others, does not go through
    // `openssl_reason`.
    ERR_clear_error();
    return invalid(
        "the signature does not verify with this public key: it was made with another key, or "
        "it is damaged");
  }
  return {};
}

}  // namespace qel_package
