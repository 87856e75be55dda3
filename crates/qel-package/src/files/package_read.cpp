// Reading a package message, for `Application::read` and `PackageView`.
//
// Nothing is trusted: sizes are checked before allocating, the traversal is
// bounded by the message's own size, every blob is decoded within its
// declared size and hashed, and the package digest is compared with the
// records'.

#include "files/detail/package_read.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include <sys/stat.h>

#include <capnp/any.h>
#include <capnp/serialize.h>

#include <qel_package/digest.hpp>
#include <qel_package/mapping.hpp>
#include <qel_package/sha256.hpp>

#include <qel_internal/huge_pages.hpp>
#include <qel_internal/try.hpp>

#include "detail/application_access.hpp"
#include "detail/blob_sizes.hpp"
#include "detail/invalid.hpp"
#include "detail/log.hpp"
#include "detail/parallel.hpp"
#include "files/detail/message_words.hpp"

namespace qel_package::detail {
namespace {

/// Words of a blob's 32-byte digest: every blob of a readable package has one
/// of its own (two blobs cannot share a digest), so a message of `n` words
/// holds at most `n / DIGEST_WORDS` blobs.
constexpr std::size_t DIGEST_WORDS = sizeof(Digest) / sizeof(capnp::word);

/// Bytes of a raw blob of a file read and hashed at a time when it is only
/// verified: small enough to stay in a processor's cache between the read
/// and the hash.
constexpr std::size_t VERIFY_CHUNK_BYTES = std::size_t{256} << 10;

// Copies a fixed 32 bytes without looking at the length of `bytes`, so a caller must have checked
// that it is exactly `sizeof(Digest)`. Both callers, the blob records and the package digest, do
// so just before.
Digest to_digest(capnp::Data::Reader bytes) {
  Digest digest;
  std::memcpy(digest.data(), bytes.begin(), digest.size());
  return digest;
}

// Shared by `load_blob` and `verify_blob`, so a damaged blob is reported in the same words whether
// its content is kept or only checked.
std::unexpected<PackageError> digest_mismatch(std::size_t index, const Digest& actual,
                                              const Digest& stored) {
  return invalid("blob {} has content digest {}, but the package stores {}", index,
                 hex_digest(actual), hex_digest(stored));
}

// Reads `out.size()` bytes of the file of `source` at the offset of `from`
// within its bytes; a file that ends before them was cut short meanwhile.
std::expected<void, PackageError> read_at(const MessageSource& source, std::size_t index,
                                          std::span<const std::uint8_t> from,
                                          std::span<std::uint8_t> out) {
  // `from` must be a view into `source.bytes`, because its distance from their start is the file
  // offset: data that begins 4096 bytes into the message is read at offset 4096. Only the address
  // of `from` is used; the length to read is that of `out`.
  const auto start = static_cast<std::uint64_t>(from.data() - source.bytes.data());
  std::uint64_t offset = start;
  // `pread` may deliver less than asked, so the loop goes on until `out` is full: of 1000 bytes
  // wanted and 600 delivered, `offset` moves on by 600 and `out` shrinks to the last 400. `pread`
  // also leaves the descriptor's own position alone, which lets several workers read through one
  // `fd` at once.
  while (!out.empty()) {
    const ssize_t got = ::pread(source.fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (got < 0) {
      // Interrupted by a signal before any byte arrived; neither `offset` nor `out` has moved, so
      // the same read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(PackageError::io_errno(errno));
    }
    // `out` is not empty here, so zero bytes can only mean the end of the file. Without this case
    // the loop would spin forever on a shortened file.
    if (got == 0) {
      return invalid(
          "package file {} ends at byte {}, inside blob {}, of the {} bytes it had when it was "
          "opened: another process cut it short",
          source.path, offset, index, source.bytes.size());
    }
    offset += static_cast<std::uint64_t>(got);
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

// The stored bytes of a blob: in place in memory, or read from the file into `buffer`.
std::expected<std::span<const std::uint8_t>, PackageError> stored_bytes(
    const MessageSource& source, std::size_t index, const StoredBlob& blob,
    std::vector<std::uint8_t>& buffer) {
  // A negative `fd` marks a message that lives in memory only. The returned span then points into
  // the source; otherwise it points into `buffer` and holds only until that buffer is used for the
  // next blob.
  if (source.fd < 0) return blob.stored;
  buffer.resize(blob.stored.size());
  QEL_TRY(read_at(source, index, blob.stored, buffer));
  return std::span<const std::uint8_t>(buffer);
}

// Ties the number of stored bytes to the declared size, which `read_blobs` has already held
// against the package's totals and the caller's limits. It has to run before a raw blob is loaded,
// since the buffer is sized by the stored bytes.
std::expected<void, PackageError> check_raw_size(std::size_t index, const StoredBlob& blob) {
  if (blob.stored.size() != blob.size) {
    return invalid("blob {} stores {} raw bytes but declares {}", index, blob.stored.size(),
                   blob.size);
  }
  return {};
}

// The compressed frame goes to `scratch.frame` and the result to `content`, two separate buffers,
// so `verify_blob` can pass `scratch.content` from the same scratch as the target.
std::expected<void, PackageError> decode_zstd(const MessageSource& source, std::size_t index,
                                              const StoredBlob& blob, BlobScratch& scratch,
                                              std::vector<std::uint8_t>& content) {
  QEL_ASSIGN_OR_RETURN(const auto frame, stored_bytes(source, index, blob, scratch.frame));
  auto decoded = scratch.decoder.decompress_into(frame, blob.size, content);
  if (!decoded) return invalid("blob {} cannot be decoded: {}", index, decoded.error());
  return {};
}

}  // namespace

// `read_message` divides the byte count by the word size and relies on this check having been
// made: 20 bytes would become 2 words there and the last 4 would vanish unnoticed. Here they are
// refused, since 20 % 8 is 4.
std::expected<void, PackageError> check_message_size(std::size_t size) {
  if (size == 0) return invalid("the package message is empty");
  if (size % sizeof(capnp::word) != 0) {
    return invalid("the package message has {} bytes, not a whole number of 8-byte words", size);
  }
  if (size > MAX_PACKAGE_BYTES) {
    return invalid("the package message has {} bytes, more than the {} a package may have", size,
                   MAX_PACKAGE_BYTES);
  }
  return {};
}

std::expected<void, PackageError> load_blob(const MessageSource& source, std::size_t index,
                                            const StoredBlob& blob, BlobScratch& scratch,
                                            std::vector<std::uint8_t>& content) {
  // The codec is one of two by now, because `read_blobs` refuses a record with another value; the
  // other branch can therefore take the blob for a zstd frame.
  if (blob.codec == schema::BlobCodec::RAW) {
    QEL_TRY(check_raw_size(index, blob));
    // The swap with an empty vector gives the old storage back before the larger one is reserved,
    // so both are never held together and no stale bytes are copied over. `clear()` would keep the
    // old storage. A buffer that is large enough already is reused as it is.
    if (content.capacity() < blob.stored.size()) {
      std::vector<std::uint8_t>().swap(content);
      qel_internal::reserve_huge(content, blob.stored.size());
    }
    if (source.fd < 0) {
      content.assign(blob.stored.begin(), blob.stored.end());
    } else {
      content.resize(blob.stored.size());
      QEL_TRY(read_at(source, index, blob.stored, content));
    }
  } else {
    QEL_TRY(decode_zstd(source, index, blob, scratch, content));
  }
  // The digest is that of the content, not of the stored bytes, so a compressed blob is hashed
  // after decoding and one comparison serves both codecs.
  if (const Digest actual = sha256(content); actual != blob.digest) {
    return digest_mismatch(index, actual, blob.digest);
  }
  return {};
}

// Checks what `load_blob` checks but leaves no content behind: whatever it reads or decodes stays
// in `scratch` and is overwritten by the worker's next blob. A zstd blob must still be decoded
// whole, while a raw one can be hashed in pieces.
std::expected<void, PackageError> verify_blob(const MessageSource& source, std::size_t index,
                                              const StoredBlob& blob, BlobScratch& scratch) {
  if (blob.codec != schema::BlobCodec::RAW) {
    QEL_TRY(decode_zstd(source, index, blob, scratch, scratch.content));
    if (const Digest actual = sha256(scratch.content); actual != blob.digest) {
      return digest_mismatch(index, actual, blob.digest);
    }
    return {};
  }
  QEL_TRY(check_raw_size(index, blob));
  Digest actual;
  if (source.fd < 0) {
    // The raw bytes are already in memory, so they are hashed in place without a copy.
    actual = sha256(blob.stored);
  } else {
    Sha256 hasher;
    // The chunk is never larger than the blob. For an empty blob it has size 0, but the loop is
    // then not entered, so the step of 0 does no harm and the digest is that of no bytes. A blob
    // of 600 KiB is read as 256, 256 and 88 KiB.
    scratch.chunk.resize(std::min(VERIFY_CHUNK_BYTES, blob.stored.size()));
    for (std::size_t at = 0; at < blob.stored.size(); at += scratch.chunk.size()) {
      const auto piece =
          blob.stored.subspan(at, std::min(scratch.chunk.size(), blob.stored.size() - at));
      // The last piece is usually shorter than the chunk; hashing the full chunk would take in
      // bytes left over from the piece before.
      const auto out = std::span(scratch.chunk).first(piece.size());
      QEL_TRY(read_at(source, index, piece, out));
      hasher.update(out);
    }
    actual = hasher.finish();
  }
  if (actual != blob.digest) return digest_mismatch(index, actual, blob.digest);
  return {};
}

namespace {

// Checks, decodes and keys every blob as `pass` says; the declared totals
// and the message's size (`message_words`) bound every allocation before it
// is made.
std::expected<void, PackageError> read_blobs(const MessageSource& source,
                                             schema::Application::Reader root,
                                             const ReadOptions& options, std::size_t message_words,
                                             BlobPass pass, ReadMessage& read) {
  // These two numbers are only claims at this point. They are held against the caller's limits
  // first, then each blob is held against them, and at the end they must match the sums exactly.
  const std::uint64_t declared_total = root.getTotalBlobSize();
  const std::uint64_t declared_largest = root.getLargestBlobSize();
  if (declared_total > options.max_total_blob_size) {
    return invalid("the package declares {} bytes of blob content, more than the limit of {}",
                   declared_total, options.max_total_blob_size);
  }
  if (declared_largest > options.max_blob_size) {
    return invalid("the package declares a blob of {} bytes, more than the limit of {}",
                   declared_largest, options.max_blob_size);
  }
  QEL_ASSIGN_OR_RETURN(auto blobs, fetch([&] { return root.getBlobs(); }));
  // A list of elements without words costs the traversal one word each, far
  // less than the blob records and index entries reserved for it below.
  if (blobs.size() > message_words / DIGEST_WORDS) {
    // With a 32-byte digest taking 4 words, a message of 1000 words can hold at most 250 blobs, so
    // a list of 251 is refused before anything is reserved for it.
    return invalid("the package lists {} blobs, more than its {} words can hold", blobs.size(),
                   message_words);
  }

  // What the message says of each blob, read here on the calling thread
  // (the message reader is not shared between threads), up to the first
  // blob it refuses; that refusal comes after the failures of the blobs
  // before it, as it would one blob at a time.
  std::vector<StoredBlob>& inputs = read.blobs;
  // `inputs` is the caller's `read.blobs`, so the records outlive this function; `read_root` takes
  // the blob sizes from them.
  inputs.reserve(blobs.size());
  std::optional<PackageError> refusal;
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  const auto describe = [&](capnp::uint i) -> std::expected<StoredBlob, PackageError> {
    const auto blob = blobs[i];
    const schema::BlobCodec codec = blob.getCodec();
    // A Cap'n Proto enum can carry a number its schema does not name, so the value is checked
    // before anything branches on it.
    if (codec != schema::BlobCodec::RAW && codec != schema::BlobCodec::ZSTD) {
      return std::unexpected(PackageError(NotInSchema{static_cast<std::uint16_t>(codec)}));
    }
    const std::uint64_t size = blob.getSize();
    // Each accepted size is at most `declared_total - total`, so `total` never passes
    // `declared_total` and the subtraction cannot wrap, whereas `total + size` could. With 100
    // bytes declared, a largest blob of 60 and 70 already counted, a blob of 40 is refused because
    // only 30 remain.
    if (size > declared_largest || size > declared_total - total) {
      return invalid(
          "blob {} declares {} bytes, beyond the package's declared largest blob ({}) "
          "or remaining content ({})",
          i, size, declared_largest, declared_total - total);
    }
    QEL_ASSIGN_OR_RETURN(auto digest_bytes, fetch([&] { return blob.getDigest(); }));
    // `to_digest` copies 32 bytes unconditionally, so a shorter field has to be stopped here.
    if (digest_bytes.size() != sizeof(Digest)) {
      return invalid("blob {} has a digest of {} bytes instead of {}", i, digest_bytes.size(),
                     sizeof(Digest));
    }
    QEL_ASSIGN_OR_RETURN(auto stored, fetch([&] { return blob.getData(); }));
    // `stored` is a view into the message, not a copy; it is valid as long as the bytes of
    // `source` are.
    return StoredBlob{.codec = codec,
                      .size = size,
                      .digest = to_digest(digest_bytes),
                      .stored = std::span(stored.begin(), stored.size())};
  };
  for (capnp::uint i = 0; i < blobs.size(); ++i) {
    auto input = describe(i);
    // If blob 3 is refused, `inputs` holds blobs 0 to 2 and those are still decoded. Should blob 1
    // then fail its digest, the error is that of blob 1.
    if (!input) {
      refusal.emplace(std::move(input.error()));
      break;
    }
    total += input->size;
    largest = std::max(largest, input->size);
    inputs.push_back(*input);
  }

  // Decoding and hashing, on the read's threads.
  const std::size_t count = inputs.size();
  Application& app = read.app;
  // Both vectors get their final size before the workers start. Each worker writes only to the
  // elements of the blob it was given, so no lock is needed. Unless `pass` is `Keep`, the `bytes`
  // of these blobs stay empty.
  app.blobs.resize(count);
  std::vector<std::optional<PackageError>> failures(count);
  // With `Skip` nothing is decoded or hashed: `failures` stays empty and the digests below are
  // taken from the records as they stand.
  if (pass != BlobPass::Skip) {
    const unsigned workers = worker_count(options.threads, count, total);
    // One scratch per worker: its buffers and decoder are reused from blob to blob and must not be
    // shared between threads.
    std::vector<BlobScratch> scratch(workers);
    ProgressCounter progress(options.progress, total);
    parallel_for(count, workers, [&](unsigned worker, std::size_t i) {
      const StoredBlob& input = inputs[i];
      auto checked = pass == BlobPass::Keep
                         ? load_blob(source, i, input, scratch[worker], app.blobs[i].bytes)
                         : verify_blob(source, i, input, scratch[worker]);
      if (!checked) failures[i].emplace(std::move(checked.error()));
      progress.finished(input.size);
      return checked.has_value();
    });
  }

  auto& indices = ApplicationAccess::blob_indices(app);
  indices.reserve(count);
  // Back on the calling thread, the results are gone through in blob order, so the failure
  // reported is the one with the lowest index, not the one that happened first.
  for (std::size_t i = 0; i < count; ++i) {
    if (failures[i]) {
      app.blobs.clear();
      return std::unexpected(std::move(*failures[i]));
    }
    const Digest& digest = inputs[i].digest;
    // `try_emplace` leaves an existing entry alone, so on a repeated digest `entry->second` is
    // still the index of the earlier blob and the error can name both.
    const auto [entry, fresh] = indices.try_emplace(digest, i);
    if (!fresh) {
      return invalid("blobs {} and {} have the same digest {}", entry->second, i,
                     hex_digest(digest));
    }
    app.blobs[i].digest = digest;
  }
  // Comes before the comparison of totals: after a refusal the sums cover only part of the list
  // and would give a misleading error.
  if (refusal) return std::unexpected(std::move(*refusal));
  // The checks per blob only kept the sums from going over; this asks for equality. Blobs of 10
  // and 20 bytes need a declared total of 30 and a largest of 20, and an empty list needs 0 for
  // both.
  if (total != declared_total || largest != declared_largest) {
    return invalid("the blobs hold {} bytes, the largest {}, but the package declares {} and {}",
                   total, largest, declared_total, declared_largest);
  }
  return {};
}

std::expected<void, PackageError> read_entry_points(schema::Application::Reader root,
                                                    Application& app) {
  // Lists and texts lie behind pointers, which Cap'n Proto checks as it follows them, so they go
  // through `fetch` and may yield an error. Plain numbers such as the command are read straight
  // from the struct.
  QEL_ASSIGN_OR_RETURN(auto entry_points, fetch([&] { return root.getEntryPoints(); }));
  app.entry_points.reserve(entry_points.size());
  for (const auto entry : entry_points) {
    QEL_ASSIGN_OR_RETURN(auto name, fetch_text([&] { return entry.getName(); }));
    app.entry_points.push_back(EntryPoint{.name = std::move(name),
                                          .command = entry.getCommand(),
                                          .external_syncs = entry.getExternalSyncs()});
  }
  return {};
}

// A root struct shorter than the layout of its format version reads its
// missing fields as absent, the digest among them: a damaged root pointer
// would pass for an application with records silently gone.
std::expected<void, PackageError> check_root_layout(schema::Application::Reader root) {
  // The constants are the sizes the generated schema code expects, while `AnyStruct` shows the
  // sizes the message really carries. Only smaller sections are refused; larger ones pass.
  constexpr std::size_t DATA_WORDS = schema::Application::_capnpPrivate::dataWordSize;
  constexpr std::size_t POINTERS = schema::Application::_capnpPrivate::pointerCount;
  const capnp::AnyStruct::Reader any(root);
  const std::size_t data_bytes = any.getDataSection().size();
  const std::size_t pointers = any.getPointerSection().size();
  if (data_bytes < DATA_WORDS * sizeof(capnp::word)) {
    return invalid(
        "the package root has a data section of {} bytes; format version {} has {}, so fields "
        "past byte {} (the blob totals among them) are missing",
        data_bytes, PACKAGE_FORMAT_VERSION, DATA_WORDS * sizeof(capnp::word), data_bytes);
  }
  if (pointers < POINTERS) {
    return invalid(
        "the package root has {} pointers; format version {} has {}, so its last {} fields (the "
        "package digest among them) are missing",
        pointers, PACKAGE_FORMAT_VERSION, POINTERS, POINTERS - pointers);
  }
  return {};
}

// Fills `read` step by step and stops at the first error, leaving it half filled; `read_message`
// then discards it. The package digest comes last because it is computed from the records read
// before it.
std::expected<void, PackageError> read_root(const MessageSource& source,
                                            schema::Application::Reader root,
                                            const ReadOptions& options, std::size_t message_words,
                                            BlobPass pass, ReadMessage& read) {
  // The version is checked before the layout, since the expected sizes hold for this format
  // version only.
  const std::uint32_t version = root.getFormatVersion();
  if (version != PACKAGE_FORMAT_VERSION) {
    return invalid("the package has format version {}; this reader reads version {}", version,
                   PACKAGE_FORMAT_VERSION);
  }
  QEL_TRY(check_root_layout(root));
  // The producer is not kept in `app` and serves only the log line at the end, yet a text that
  // cannot be read still refuses the package.
  QEL_ASSIGN_OR_RETURN(auto producer, fetch_text([&] { return root.getProducer(); }));

  Application& app = read.app;
  QEL_ASSIGN_OR_RETURN(auto compiler_version,
                       fetch_text([&] { return root.getCompilerVersion(); }));
  app.compiler_version = std::move(compiler_version);
  QEL_TRY(read_blobs(source, root, options, message_words, pass, read));

  QEL_ASSIGN_OR_RETURN(auto tile_list, fetch([&] { return root.getTiles(); }));
  QEL_ASSIGN_OR_RETURN(auto tiles, read_tiles(tile_list));
  app.tiles = std::move(tiles);

  using BindingList = capnp::List<schema::Binding>::Reader;
  // Pairs each getter with its target so that one loop reads all three lists, in this order; a new
  // binding list needs only another row.
  const std::pair<BindingList (schema::Application::Reader::*)() const, std::vector<Binding>*>
      binding_lists[] = {
          {&schema::Application::Reader::getInputs, &app.inputs},
          {&schema::Application::Reader::getOutputs, &app.outputs},
          {&schema::Application::Reader::getWeights, &app.weights},
      };
  for (const auto& [getter, target] : binding_lists) {
    QEL_ASSIGN_OR_RETURN(auto list, fetch([&] { return (root.*getter)(); }));
    QEL_ASSIGN_OR_RETURN(auto bindings, read_bindings(list));
    *target = std::move(bindings);
  }

  QEL_ASSIGN_OR_RETURN(auto host, fetch([&] { return root.getHostExchange(); }));
  QEL_ASSIGN_OR_RETURN(auto host_exchange, read_host_exchange(host));
  app.host_exchange = std::move(host_exchange);

  QEL_TRY(read_entry_points(root, app));
  QEL_ASSIGN_OR_RETURN(auto writes, fetch([&] { return root.getDeviceConfigWrites(); }));
  app.device_config_writes.reserve(writes.size());
  for (const auto write : writes) {
    app.device_config_writes.push_back(
        DeviceConfigWrite{.offset = write.getOffset(), .value = write.getValue()});
  }

  // The sizes come from the records and not from `app.blobs`, whose `bytes` are empty when the
  // blobs were only verified or skipped.
  std::vector<std::uint64_t> blob_sizes;
  blob_sizes.reserve(read.blobs.size());
  for (const StoredBlob& blob : read.blobs) blob_sizes.push_back(blob.size);
  const BlobSizes sizes(blob_sizes);
  QEL_ASSIGN_OR_RETURN(auto digest, fetch([&] { return root.getDigest(); }));
  // An absent digest reads as zero bytes. It is refused by default; with `allow_missing_digest`
  // the comparison below is left out. A digest of 20 bytes, say, is refused either way.
  if (digest.size() == 0 && !options.allow_missing_digest) {
    return invalid(
        "the package has no digest; every package of format version {} carries one "
        "(ReadOptions::allow_missing_digest admits a hand-made message)",
        PACKAGE_FORMAT_VERSION);
  }
  if (digest.size() != 0) {
    if (digest.size() != sizeof(Digest)) {
      return invalid("the package digest has {} bytes instead of {}", digest.size(),
                     sizeof(Digest));
    }
    const Digest stored = to_digest(digest);
    // Computed from `app` as it was just read, so a record that the digest covers must be filled
    // in above this point.
    const Digest actual = build_digest(app, sizes);
    if (actual != stored) {
      return invalid("the package digest {} does not match the digest {} of its records",
                     hex_digest(stored), hex_digest(actual));
    }
  }
  // Runs after the digest comparison, so altered records are reported as a digest mismatch before
  // their rules are looked at.
  if (options.validate) QEL_TRY(validate(app, sizes));
  detail::log_debug("read package from {}: {} blobs, {} tiles, {} host calls, digest {}", producer,
                    app.blobs.size(), app.tiles.size(), app.host_exchange.calls.size(),
                    digest.size() != 0 ? "verified" : "absent");
  return {};
}

}  // namespace

// Expects bytes that are aligned for `capnp::word` and have passed `check_message_size`; neither
// is checked again here. The `StoredBlob` views in the result point into `source.bytes`, which
// must outlive them. `Application::read` avoids that tie by moving out only `app`.
std::expected<ReadMessage, PackageError> read_message(const MessageSource& source,
                                                      const ReadOptions& options, BlobPass pass) {
  const std::span<const std::uint8_t> bytes = source.bytes;
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              bytes.size() / sizeof(capnp::word));
  const capnp::ReaderOptions reader_options = bounded_reader_options(words.size());
  // An optional lets the reader be constructed inside the `try`, where a bad segment table throws,
  // and still be used after it.
  std::optional<capnp::FlatArrayMessageReader> reader;
  try {
    reader.emplace(words, reader_options);
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError(capnp_error(exception)));
  }
  // `getEnd` is where the message ends according to its own segment table. If that is word 100 of
  // a buffer of 102, the error names 16 bytes.
  if (reader->getEnd() != words.end()) {
    const auto trailing = static_cast<std::size_t>(words.end() - reader->getEnd());
    return invalid("{} bytes follow the package message", trailing * sizeof(capnp::word));
  }
  QEL_ASSIGN_OR_RETURN(auto root, fetch([&] { return reader->getRoot<schema::Application>(); }));
  ReadMessage read;
  QEL_TRY(read_root(source, root, options, words.size(), pass, read));
  return read;
}

}  // namespace qel_package::detail
