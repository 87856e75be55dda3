// The package view: `Application::read`'s checks over the file's own bytes,
// with the blobs verified in place (see package_view.hpp for what happens
// when the file changes under it).

#include <qel_package/package_view.hpp>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <capnp/common.h>

#include <qel_package/mapping.hpp>

#include <qel_internal/try.hpp>

#include "detail/blob_sizes.hpp"
#include "detail/invalid.hpp"
#include "detail/log.hpp"
#include "detail/parallel.hpp"
#include "files/detail/file_io.hpp"
#include "files/detail/package_read.hpp"

namespace qel_package {

// Everything a view owns, kept on the heap so that moving a PackageView leaves it in place.
// `source` refers to bytes held by `file` or `aligned`, or to the caller's own bytes when `over`
// found them aligned; in that last case both optionals stay empty and the caller must keep the
// bytes alive.
struct PackageView::State {
  ViewOptions options;
  std::optional<detail::MappedFile> file;     // a file opened by `open`
  std::optional<detail::WordBuffer> aligned;  // an unaligned message copied by `over`
  detail::MessageSource source;
  Application records;
  Digest digest{};
  std::vector<detail::StoredBlob> blobs;
  // Per blob, whether its digest was checked; set once, never cleared.
  std::unique_ptr<std::atomic<bool>[]> verified;

  // Refuses a mapped file that is now shorter than when it was opened.
  [[nodiscard]] std::expected<void, PackageError> check_file() const {
    // Only a view made by `open` has a file that can shrink; one made by `over` passes at once.
    return file ? file->check_size() : std::expected<void, PackageError>{};
  }
  [[nodiscard]] bool is_verified(std::size_t index) const {
    // Pairs with the release store in `mark_verified`, so a thread that sees true also sees what
    // the verifying thread wrote before it. Two threads may both see false and check the same blob
    // twice, which costs time but ends in the same flag.
    return verified[index].load(std::memory_order_acquire);
  }
  // Const because `blob` and `verify` are: the constness covers the pointer, not the atomics it
  // leads to.
  void mark_verified(std::size_t index) const {
    verified[index].store(true, std::memory_order_release);
  }
};

namespace {

// Reads the message of `state->source` and fills the records and blobs.
std::expected<std::unique_ptr<PackageView::State>, PackageError> finish_open(
    std::unique_ptr<PackageView::State> state) {
  // With `verify_on_demand` the digests wait for the first `blob` call or for `verify`. Otherwise
  // `read_message` is asked to check them now, and its error means that no view is made.
  const ViewOptions& options = state->options;
  const detail::BlobPass pass =
      options.verify_on_demand ? detail::BlobPass::Skip : detail::BlobPass::Verify;
  QEL_ASSIGN_OR_RETURN(auto read, detail::read_message(state->source, options.read, pass));
  state->records = std::move(read.app);
  state->blobs = std::move(read.blobs);
  const std::size_t count = state->blobs.size();
  std::vector<std::uint64_t> sizes;
  sizes.reserve(count);
  for (const detail::StoredBlob& blob : state->blobs) sizes.push_back(blob.size);
  // Must follow the move of the records above. It takes the records and the blob sizes but no blob
  // content, so the digest is ready even when verification was put off.
  state->digest = detail::build_digest(state->records, detail::BlobSizes(sizes));
  state->verified = std::make_unique<std::atomic<bool>[]>(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Relaxed order is enough, since no other thread can reach the state before it is returned.
    // After a Verify pass all flags start true and `verify` finds nothing pending; after Skip they
    // all start false.
    state->verified[i].store(pass == detail::BlobPass::Verify, std::memory_order_relaxed);
  }
  return state;
}

}  // namespace

PackageView::PackageView(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from view has a null `state_`, so it may only be destroyed or assigned to; the accessors
// below dereference the pointer unchecked.
PackageView::PackageView(PackageView&&) noexcept = default;
PackageView& PackageView::operator=(PackageView&&) noexcept = default;
// Defaulted here and not in the header, because `unique_ptr` needs the complete `State` to delete
// it.
PackageView::~PackageView() = default;

std::expected<PackageView, PackageError> PackageView::open(const std::filesystem::path& path,
                                                           const ViewOptions& options) {
  return detail::guarded([&]() -> std::expected<PackageView, PackageError> {
    auto state = std::make_unique<State>();
    state->options = options;
    QEL_ASSIGN_OR_RETURN(auto file,
                         detail::MappedFile::open(path, MAX_PACKAGE_BYTES, options.copy_below));
    detail::log_debug("viewing package file {} of {} bytes{}", path.string(), file.bytes().size(),
                      file.fd() >= 0 ? ", mapped" : "");
    QEL_TRY(detail::check_message_size(file.bytes().size()));
    // The file moves into the state before `source` is built, so that the span, descriptor and
    // path come from the object that lives as long as the view and not from the local that ends
    // with this lambda.
    state->file.emplace(std::move(file));
    state->source = {
        .bytes = state->file->bytes(), .fd = state->file->fd(), .path = state->file->path()};
    // Ownership goes into `finish_open` and comes back on success. On failure the state is
    // destroyed there, and the opened file with it.
    QEL_ASSIGN_OR_RETURN(state, finish_open(std::move(state)));
    return PackageView(std::move(state));
  });
}

std::expected<PackageView, PackageError> PackageView::over(std::span<const std::uint8_t> bytes,
                                                           const ViewOptions& options) {
  return detail::guarded([&]() -> std::expected<PackageView, PackageError> {
    auto state = std::make_unique<State>();
    state->options = options;
    // The size is checked before the copy below, so a refused size never leads to an allocation.
    QEL_TRY(detail::check_message_size(bytes.size()));
    // A `capnp::word` is aligned to 8 bytes: data at address 0x1004 leaves 4 and is copied, data
    // at 0x1008 leaves 0 and is used where it lies. Only in the copied case may the caller release
    // its bytes while the view is in use.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) != 0) {
      // Cap'n Proto reads words in place; an unaligned view is copied first.
      state->aligned.emplace(bytes.size());
      std::memcpy(state->aligned->bytes().data(), bytes.data(), bytes.size());
      bytes = state->aligned->bytes();
    }
    // The descriptor of -1 and the empty path say that no file stands behind these bytes.
    state->source = {.bytes = bytes, .fd = -1, .path = {}};
    QEL_ASSIGN_OR_RETURN(state, finish_open(std::move(state)));
    return PackageView(std::move(state));
  });
}

const Application& PackageView::records() const { return state_->records; }

Digest PackageView::digest() const { return state_->digest; }

std::span<const std::uint8_t> PackageView::message() const { return state_->source.bytes; }

std::size_t PackageView::blob_count() const { return state_->blobs.size(); }

// `at` throws `std::out_of_range` for an index past the end, here and in `blob_compressed`,
// whereas `blob` returns an error for it.
std::uint64_t PackageView::blob_size(std::size_t index) const {
  return state_->blobs.at(index).size;
}

bool PackageView::blob_compressed(std::size_t index) const {
  return state_->blobs.at(index).codec != schema::BlobCodec::RAW;
}

// A raw blob is returned as a span of the stored bytes and leaves `buffer` untouched; any other
// codec is decoded into `buffer`, and the span is good only until the caller changes or frees that
// buffer. Callers should use the returned span and not assume that `buffer` was filled.
std::expected<std::span<const std::uint8_t>, PackageError> PackageView::blob(
    std::size_t index, std::vector<std::uint8_t>& buffer) const {
  return detail::guarded([&]() -> std::expected<std::span<const std::uint8_t>, PackageError> {
    const State& state = *state_;
    if (index >= state.blobs.size()) {
      return detail::invalid("blob {} is beyond the package's {} blobs", index, state.blobs.size());
    }
    const detail::StoredBlob& stored = state.blobs[index];
    if (stored.codec != schema::BlobCodec::RAW) {
      // Decoded from the file's bytes and hashed again, every time: the
      // content handed out is the one verified.
      detail::BlobScratch scratch;
      QEL_TRY(detail::load_blob(state.source, index, stored, scratch, buffer));
      state.mark_verified(index);
      return std::span<const std::uint8_t>(buffer);
    }
    // A raw blob is hashed only until one check succeeds. A failed check returns before the flag
    // is set, so the next call tries again.
    if (!state.is_verified(index)) {
      detail::BlobScratch scratch;
      QEL_TRY(detail::verify_blob(state.source, index, stored, scratch));
      state.mark_verified(index);
    }
    // Runs on each raw call, even for a blob verified long ago, because the span may point into a
    // mapping, and touching pages past the end of a shortened file raises a signal instead of
    // returning an error.
    QEL_TRY(state.check_file());
    return stored.stored;
  });
}

std::expected<void, PackageError> PackageView::verify() const {
  return detail::guarded([&]() -> std::expected<void, PackageError> {
    const State& state = *state_;
    // Only blobs not yet verified are gathered, so a repeated call skips finished work. Their
    // summed sizes serve both to choose the worker count and as the total for progress.
    std::vector<std::size_t> pending;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < state.blobs.size(); ++i) {
      if (!state.is_verified(i)) {
        pending.push_back(i);
        bytes += state.blobs[i].size;
      }
    }
    const unsigned workers =
        detail::worker_count(state.options.read.threads, pending.size(), bytes);
    std::vector<detail::BlobScratch> scratch(workers);
    // One slot per pending blob and one scratch per worker, so the workers share no mutable entry
    // and need no lock.
    std::vector<std::optional<PackageError>> failures(pending.size());
    detail::ProgressCounter progress(state.options.read.progress, bytes);
    detail::parallel_for(pending.size(), workers, [&](unsigned worker, std::size_t k) {
      const std::size_t index = pending[k];
      auto checked = detail::verify_blob(state.source, index, state.blobs[index], scratch[worker]);
      if (checked) {
        state.mark_verified(index);
      } else {
        failures[k].emplace(std::move(checked.error()));
      }
      // Counted for failed blobs too, since their bytes were part of the total.
      progress.finished(state.blobs[index].size);
      return checked.has_value();
    });
    // Slots follow blob order, so of the failures recorded the one with the lowest blob index is
    // returned, whichever worker finished first.
    for (auto& failure : failures) {
      if (failure) return std::unexpected(std::move(*failure));
    }
    return state.check_file();
  });
}

}  // namespace qel_package
