/*
 * Hashes with SHA-256 through OpenSSL, in one call or piece by piece. The incremental hash gathers
 * small pieces in a buffer and passes them on before any later bytes, so the digest does not
 * depend on how the input was cut up. A failing OpenSSL call stops the program, which is why no
 * function here returns an error.
 */
#include <qel_package/sha256.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <openssl/evp.h>

namespace qel_package {
namespace {

// OpenSSL fails these calls only when it cannot allocate or has no SHA-256
// provider at all; neither leaves anything sensible to do but stop.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "qel_package: SHA-256 is unavailable: %s failed\n", what);
  std::abort();
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  require(
      EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
          length == digest.size(),
      "EVP_Digest");
  return digest;
}

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  require(context_ != nullptr, "EVP_MD_CTX_new");
  require(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1, "EVP_DigestInit_ex");
}

// The source is left without a context, so it may only be destroyed or assigned to afterwards.
Sha256::Sha256(Sha256&& other) noexcept
    : context_(std::move(other.context_)), buffered_(other.buffered_), buffer_(other.buffer_) {
  other.buffered_ = 0;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  context_ = std::move(other.context_);
  buffered_ = std::exchange(other.buffered_, 0);
  buffer_ = other.buffer_;
  return *this;
}

Sha256::~Sha256() = default;

void Sha256::flush() {
  if (buffered_ == 0) return;
  require(EVP_DigestUpdate(context_.get(), buffer_.data(), buffered_) == 1, "EVP_DigestUpdate");
  buffered_ = 0;
}

void Sha256::update_through(std::span<const std::uint8_t> bytes) {
  // The buffered bytes came first and must be hashed first. The buffer is then empty, so a piece
  // shorter than it fits whole, and a longer one goes to OpenSSL without a copy.
  flush();
  if (bytes.size() < BUFFER_SIZE) {
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    buffered_ = bytes.size();
    return;
  }
  require(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1, "EVP_DigestUpdate");
}

Digest Sha256::finish() {
  flush();
  Digest digest{};
  unsigned int length = 0;
  require(
      EVP_DigestFinal_ex(context_.get(), digest.data(), &length) == 1 && length == digest.size(),
      "EVP_DigestFinal_ex");
  // OpenSSL takes no more data after the final call; starting again lets the same object hash
  // another message.
  require(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1, "EVP_DigestInit_ex");
  return digest;
}

}  // namespace qel_package
