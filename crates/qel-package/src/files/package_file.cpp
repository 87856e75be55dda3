// The package writer and reader: `Application::write` and `Application::read`.
//
// Writing checks first that every record can be encoded, so a failure
// leaves nothing behind; then it stores the blobs, computes the message's
// exact size and builds it in place in the output buffer. Reading trusts
// nothing: sizes are checked before allocating, the traversal is bounded by
// the message's own size, every blob is decoded within its declared size
// and hashed, and the package digest is compared with the records'.

#include <qel_package/package_file.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>

#include <qel/version.hpp>
#include <qel_package/digest.hpp>
#include <qel_package/mapping.hpp>
#include <qel_package/package_view.hpp>
#include <qel_package/sha256.hpp>

#include <qel_internal/huge_pages.hpp>
#include <qel_internal/try.hpp>

#include "detail/application_access.hpp"
#include "detail/invalid.hpp"
#include "detail/log.hpp"
#include "detail/parallel.hpp"
#include "files/detail/blob_codec.hpp"
#include "files/detail/capnp_fetch.hpp"
#include "files/detail/file_io.hpp"
#include "files/detail/message_layout.hpp"
#include "files/detail/message_words.hpp"
#include "files/detail/package_read.hpp"

namespace qel_package {
namespace {

using detail::as_text;
using detail::fetch;
using detail::fetch_text;
using detail::invalid;

/// The `producer` of every package this library writes.
constexpr std::string_view PRODUCER = "qel_package " QEL_VERSION_STRING;

/// Longest Text field: the encoding counts its bytes and the NUL in 29 bits.
constexpr std::uint64_t MAX_TEXT_BYTES = MAX_LIST_ELEMENTS - 2;
/// Longest Data field.
constexpr std::uint64_t MAX_DATA_BYTES = MAX_LIST_ELEMENTS - 1;
static_assert(MAX_BLOB_SIZE == MAX_DATA_BYTES, "a raw blob is one Data field");

capnp::Data::Reader data_of(std::span<const std::uint8_t> bytes) {
  return capnp::Data::Reader(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------
// Writing

// What a record field is called in a write failure; formatted only on failure.
template <typename Describe>
std::expected<void, PackageError> check_count(std::size_t count, Describe describe) {
  if (count >= MAX_LIST_ELEMENTS) {
    return invalid("{} has {} elements; a package list holds fewer than {}", describe(), count,
                   MAX_LIST_ELEMENTS);
  }
  return {};
}

// A text the reader would refuse must not be written: the package would be
// unreadable.
template <typename Describe>
std::expected<void, PackageError> check_text(std::string_view value, Describe describe) {
  if (value.size() > MAX_TEXT_BYTES) {
    return invalid("{} has {} bytes; a package text holds at most {}", describe(), value.size(),
                   MAX_TEXT_BYTES);
  }
  if (auto utf8 = qel_text::validate_utf8(value); !utf8) {
    return invalid("{} is not valid UTF-8: {}", describe(), utf8.error().message());
  }
  return {};
}

std::expected<void, PackageError> check_bindings(const std::vector<Binding>& bindings,
                                                 std::string_view list) {
  QEL_TRY(check_count(bindings.size(), [&] { return std::string(list); }));
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    const auto where = [&](std::string_view field) {
      return fmt::format("{} binding {} {}", list, i, field);
    };
    QEL_TRY(check_text(binding.name, [&] { return where("name"); }));
    QEL_TRY(check_text(binding.dtype, [&] { return where("dtype"); }));
    QEL_TRY(check_count(binding.shape.size(), [&] { return where("shape"); }));
    QEL_TRY(check_count(binding.slices.size(), [&] { return where("slices"); }));
  }
  return {};
}

// The first blob whose digest an earlier blob has. A sorted vector rather
// than a hash set: a hash set whose growth runs out of memory cannot be
// destroyed safely, and the writer reports running out of memory as an error.
std::optional<std::size_t> first_repeated_digest(const std::vector<Blob>& blobs) {
  std::vector<std::pair<Digest, std::size_t>> keys;
  keys.reserve(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) keys.emplace_back(blobs[i].digest, i);
  std::sort(keys.begin(), keys.end());
  // Within a run of one digest the indices ascend, so each repeat follows
  // its run's first blob; the earliest repeat is the smallest such index.
  std::optional<std::size_t> first;
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (keys[k].first == keys[k - 1].first && (!first || keys[k].second < *first)) {
      first = keys[k].second;
    }
  }
  return first;
}

// Everything the encoding cannot hold, found before anything is built.
// A raw blob above `MAX_BLOB_SIZE` is certain not to fit; a compressed one
// is known only once its frame is made (`encode_blobs`).
std::expected<void, PackageError> check_encodable(const Application& app, bool compress) {
  QEL_TRY(check_text(app.compiler_version, [] { return std::string("compiler_version"); }));
  QEL_TRY(check_count(app.blobs.size(), [] { return std::string("blobs"); }));
  for (std::size_t i = 0; !compress && i < app.blobs.size(); ++i) {
    if (const std::size_t size = app.blobs[i].bytes.size(); size > MAX_BLOB_SIZE) {
      return invalid("blob {} has {} bytes, more than the {} a blob stored raw holds", i, size,
                     MAX_BLOB_SIZE);
    }
  }
  if (const auto repeat = first_repeated_digest(app.blobs)) {
    return invalid("blob {} repeats the digest {} of an earlier blob", *repeat,
                   hex_digest(app.blobs[*repeat].digest));
  }
  QEL_TRY(check_count(app.tiles.size(), [] { return std::string("tiles"); }));
  for (const TileImage& tile : app.tiles) {
    QEL_TRY(check_count(tile.segments.size(),
                        [&] { return fmt::format("tile {} segments", tile.physical_tile); }));
    for (std::size_t j = 0; j < tile.segments.size(); ++j) {
      const std::size_t blob = tile.segments[j].blob;
      if (blob > std::numeric_limits<std::uint32_t>::max()) {
        return invalid(
            "tile {} segment {} names blob {}, beyond the 32-bit blob index of a package",
            tile.physical_tile, j, blob);
      }
    }
  }
  QEL_TRY(check_bindings(app.inputs, "inputs"));
  QEL_TRY(check_bindings(app.outputs, "outputs"));
  QEL_TRY(check_bindings(app.weights, "weights"));
  const HostExchange& host = app.host_exchange;
  QEL_TRY(check_count(host.pages.size(), [] { return std::string("host pages"); }));
  QEL_TRY(check_count(host.attach_order.size(), [] { return std::string("attach_order"); }));
  QEL_TRY(check_count(host.calls.size(), [] { return std::string("host calls"); }));
  for (std::size_t i = 0; i < host.calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    const auto where = [&](std::string_view field) {
      return fmt::format("host call {} {}", i, field);
    };
    QEL_TRY(check_text(call.name, [&] { return where("name"); }));
    QEL_TRY(check_count(call.inputs.size(), [&] { return where("inputs"); }));
    QEL_TRY(check_count(call.outputs.size(), [&] { return where("outputs"); }));
    QEL_TRY(check_count(call.input_batch_ends.size(), [&] { return where("input_batch_ends"); }));
    QEL_TRY(check_count(call.output_batch_ends.size(), [&] { return where("output_batch_ends"); }));
  }
  QEL_TRY(check_count(app.entry_points.size(), [] { return std::string("entry_points"); }));
  for (std::size_t i = 0; i < app.entry_points.size(); ++i) {
    QEL_TRY(check_text(app.entry_points[i].name,
                       [&] { return fmt::format("entry point {} name", i); }));
  }
  QEL_TRY(check_count(app.device_config_writes.size(),
                      [] { return std::string("device_config_writes"); }));
  return {};
}

// A blob whose record holds another digest than its content's would be
// written under that digest, and every reader of the package would refuse it.
std::expected<void, PackageError> check_blob_digest(const Blob& blob, std::size_t index) {
  const Digest actual = sha256(blob.bytes);
  if (actual != blob.digest) {
    return invalid("blob {} has content digest {}, but its record holds {}", index,
                   hex_digest(actual), hex_digest(blob.digest));
  }
  return {};
}

struct StoredBlobs {
  std::vector<detail::EncodedBlob> blobs;
  std::vector<std::size_t> stored_sizes;
  std::uint64_t total_size = 0;    // sum of content sizes
  std::uint64_t largest_size = 0;  // largest content size
  std::uint64_t total_stored = 0;  // sum of stored sizes
  std::size_t compressed = 0;      // blobs stored as zstd frames
};

// Verifies and encodes every blob on the write's threads; the first blob in
// blob order that fails gives the error, whatever the thread count.
std::expected<StoredBlobs, PackageError> store_blobs(const Application& app,
                                                     const WriteOptions& options) {
  const std::size_t count = app.blobs.size();
  std::uint64_t bytes = 0;
  for (const Blob& blob : app.blobs) bytes += blob.bytes.size();
  const unsigned workers = detail::worker_count(options.threads, count, bytes);
  std::vector<detail::BlobEncoder> encoders;
  encoders.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    QEL_ASSIGN_OR_RETURN(auto encoder, detail::BlobEncoder::create(options));
    encoders.push_back(std::move(encoder));
  }
  std::vector<std::optional<std::expected<detail::EncodedBlob, PackageError>>> results(count);
  detail::ProgressCounter progress(options.progress, bytes);
  detail::parallel_for(count, workers, [&](unsigned worker, std::size_t i) {
    const Blob& blob = app.blobs[i];
    if (auto digest = check_blob_digest(blob, i); !digest) {
      results[i].emplace(std::unexpected(std::move(digest.error())));
    } else {
      results[i].emplace(encoders[worker].encode(blob.bytes));
    }
    progress.finished(blob.bytes.size());
    return results[i]->has_value();
  });

  StoredBlobs stored;
  stored.blobs.reserve(count);
  stored.stored_sizes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<std::uint8_t>& content = app.blobs[i].bytes;
    QEL_ASSIGN_OR_RETURN(auto blob, std::move(*results[i]));
    if (blob.stored.size() > MAX_DATA_BYTES) {
      return invalid(
          "blob {} of {} bytes would be stored in {} bytes; a package field holds at most {}", i,
          content.size(), blob.stored.size(), MAX_DATA_BYTES);
    }
    stored.total_size += content.size();
    stored.largest_size = std::max<std::uint64_t>(stored.largest_size, content.size());
    stored.total_stored += blob.stored.size();
    if (blob.codec == schema::BlobCodec::ZSTD) ++stored.compressed;
    stored.stored_sizes.push_back(blob.stored.size());
    stored.blobs.push_back(std::move(blob));
  }
  return stored;
}

// Fills the root. With `placed_data`, the stored bytes of every blob are
// expected at their place in the segment already (see `lay_out_blobs`):
// their Data fields are only allocated there, and `placed_data` is cleared
// when the builder put one elsewhere.
void fill_root(schema::Application::Builder root, const Application& app, const StoredBlobs& stored,
               const std::uint8_t* blob_region = nullptr, bool* placed_data = nullptr) {
  root.setFormatVersion(PACKAGE_FORMAT_VERSION);
  root.setProducer(as_text(PRODUCER));
  root.setCompilerVersion(as_text(app.compiler_version));
  auto blobs = root.initBlobs(static_cast<capnp::uint>(app.blobs.size()));
  for (capnp::uint i = 0; i < blobs.size(); ++i) {
    auto blob = blobs[i];
    blob.setCodec(stored.blobs[i].codec);
    blob.setSize(app.blobs[i].bytes.size());
    blob.setDigest(data_of(app.blobs[i].digest));
    const std::span<const std::uint8_t> bytes = stored.blobs[i].stored;
    if (placed_data == nullptr) {
      blob.setData(data_of(bytes));
      continue;
    }
    const std::uint8_t* expected = blob_region + sizeof(Digest);
    blob_region = expected + detail::data_words(bytes.size()) * sizeof(capnp::word);
    const auto data = blob.initData(static_cast<capnp::uint>(bytes.size()));
    if (!bytes.empty() && data.begin() != expected) *placed_data = false;
  }
  write_tiles(root.initTiles(static_cast<capnp::uint>(app.tiles.size())), app.tiles);
  write_bindings(root.initInputs(static_cast<capnp::uint>(app.inputs.size())), app.inputs);
  write_bindings(root.initOutputs(static_cast<capnp::uint>(app.outputs.size())), app.outputs);
  write_bindings(root.initWeights(static_cast<capnp::uint>(app.weights.size())), app.weights);
  write_host_exchange(root.initHostExchange(), app.host_exchange);
  auto entry_points = root.initEntryPoints(static_cast<capnp::uint>(app.entry_points.size()));
  for (capnp::uint i = 0; i < entry_points.size(); ++i) {
    const EntryPoint& entry = app.entry_points[i];
    entry_points[i].setName(as_text(entry.name));
    entry_points[i].setCommand(entry.command);
    entry_points[i].setExternalSyncs(entry.external_syncs);
  }
  auto writes =
      root.initDeviceConfigWrites(static_cast<capnp::uint>(app.device_config_writes.size()));
  for (capnp::uint i = 0; i < writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }
  root.setTotalBlobSize(stored.total_size);
  root.setLargestBlobSize(stored.largest_size);
  root.setDigest(data_of(app.build_digest()));
}

// The buffer of a one-segment message of `words` words behind its segment
// table, on huge pages: zero everywhere except where the builder will put
// the stored bytes of the blobs, which are copied there already, so that
// the bytes are written once and the buffer is never zero-filled first.
std::vector<std::uint8_t> lay_out_blobs(const Application& app, const StoredBlobs& stored,
                                        std::uint64_t words) {
  const std::size_t size = detail::SINGLE_SEGMENT_TABLE_BYTES + words * sizeof(capnp::word);
  std::vector<std::uint8_t> bytes;
  qel_internal::reserve_huge(bytes, size);
  bytes.resize(detail::SINGLE_SEGMENT_TABLE_BYTES +
               detail::blob_region_start_words(app, PRODUCER) * sizeof(capnp::word));
  for (const detail::EncodedBlob& blob : stored.blobs) {
    bytes.resize(bytes.size() + sizeof(Digest));  // written by the builder
    bytes.insert(bytes.end(), blob.stored.begin(), blob.stored.end());
    bytes.resize(bytes.size() + (detail::data_words(blob.stored.size()) * sizeof(capnp::word) -
                                 blob.stored.size()));
  }
  bytes.resize(size);
  return bytes;
}

// Builds the message in place behind its segment table when it fits one
// segment, which every package below 4 GiB does.
std::vector<std::uint8_t> build_message(const Application& app, const StoredBlobs& stored,
                                        std::uint64_t words) {
  constexpr std::size_t TABLE = detail::SINGLE_SEGMENT_TABLE_BYTES;
  if (words <= detail::MAX_SEGMENT_WORDS) {
    std::vector<std::uint8_t> bytes = lay_out_blobs(app, stored, words);
    const kj::ArrayPtr<capnp::word> segment(reinterpret_cast<capnp::word*>(bytes.data() + TABLE),
                                            words);
    const std::uint8_t* blob_region =
        bytes.data() + TABLE + detail::blob_region_start_words(app, PRODUCER) * sizeof(capnp::word);
    std::optional<detail::PackageMessageBuilder> builder(std::in_place, segment);
    bool placed = true;
    fill_root(builder->initRoot<schema::Application>(), app, stored, blob_region, &placed);
    if (!placed) {
      // Not the layout `lay_out_blobs` assumed: built again the plain way.
      std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
      builder.emplace(segment);
      fill_root(builder->initRoot<schema::Application>(), app, stored);
    }
    const auto segments = builder->getSegmentsForOutput();
    if (segments.size() == 1 && segments[0].begin() == segment.begin()) {
      const auto used = static_cast<std::uint32_t>(segments[0].size());
      const std::uint32_t table[2] = {0, used};  // segment count minus one, segment words
      std::memcpy(bytes.data(), table, TABLE);
      bytes.resize(TABLE + used * sizeof(capnp::word));
      return bytes;
    }
    return detail::frame_segments(*builder);
  }
  auto first = std::make_unique<capnp::word[]>(detail::MAX_SEGMENT_WORDS);
  detail::PackageMessageBuilder builder(
      kj::ArrayPtr<capnp::word>(first.get(), detail::MAX_SEGMENT_WORDS));
  fill_root(builder.initRoot<schema::Application>(), app, stored);
  return detail::frame_segments(builder);
}

std::expected<std::vector<std::uint8_t>, PackageError> encode(const Application& app,
                                                              const WriteOptions& options) {
  detail::log_debug("writing package: {} blobs, {} tiles, {} bindings, {} host calls",
                    app.blobs.size(), app.tiles.size(),
                    app.inputs.size() + app.outputs.size() + app.weights.size(),
                    app.host_exchange.calls.size());
  QEL_TRY(check_encodable(app, options.compress));
  QEL_ASSIGN_OR_RETURN(auto stored, store_blobs(app, options));
  detail::log_debug("stored blobs: {} content bytes in {} bytes, {} of {} blobs compressed",
                    stored.total_size, stored.total_stored, stored.compressed, stored.blobs.size());

  const std::uint64_t words = detail::package_message_words(app, PRODUCER, stored.stored_sizes);
  if (words > (MAX_PACKAGE_BYTES - detail::SINGLE_SEGMENT_TABLE_BYTES) / sizeof(capnp::word)) {
    return invalid(
        "the package message would take {} words, more than the {} bytes a package may have", words,
        MAX_PACKAGE_BYTES);
  }
  return build_message(app, stored, words);
}
}  // namespace

std::expected<std::vector<std::uint8_t>, PackageError> Application::write() const {
  return write(WriteOptions{});
}

std::expected<std::vector<std::uint8_t>, PackageError> Application::write(
    const WriteOptions& options) const {
  return detail::guarded([&]() -> std::expected<std::vector<std::uint8_t>, PackageError> {
    auto bytes = encode(*this, options);
    if (bytes) detail::log_debug("encoded package message of {} bytes", bytes->size());
    return bytes;
  });
}

std::expected<void, PackageError> Application::write(const std::filesystem::path& path) const {
  return write(path, WriteOptions{});
}

std::expected<void, PackageError> Application::write(const std::filesystem::path& path,
                                                     const WriteOptions& options) const {
  return detail::guarded([&]() -> std::expected<void, PackageError> {
    QEL_ASSIGN_OR_RETURN(auto bytes, encode(*this, options));
    QEL_TRY(detail::replace_file(path, bytes));
    detail::log_debug("wrote package file {} of {} bytes", path.string(), bytes.size());
    return {};
  });
}

std::expected<Application, PackageError> Application::read(std::span<const std::uint8_t> bytes) {
  return read(bytes, ReadOptions{});
}

std::expected<Application, PackageError> Application::read(std::span<const std::uint8_t> bytes,
                                                           const ReadOptions& options) {
  return detail::guarded([&]() -> std::expected<Application, PackageError> {
    detail::log_debug("reading package message of {} bytes", bytes.size());
    QEL_TRY(detail::check_message_size(bytes.size()));
    const auto decode =
        [&](std::span<const std::uint8_t> aligned) -> std::expected<Application, PackageError> {
      QEL_ASSIGN_OR_RETURN(auto read, detail::read_message({.bytes = aligned, .fd = -1, .path = {}},
                                                           options, detail::BlobPass::Keep));
      return std::move(read.app);
    };
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) {
      return decode(bytes);
    }
    // Cap'n Proto reads words in place; an unaligned view is copied first.
    detail::WordBuffer aligned(bytes.size());
    std::memcpy(aligned.bytes().data(), bytes.data(), bytes.size());
    return decode(aligned.bytes());
  });
}

std::expected<Application, PackageError> Application::read(const std::filesystem::path& path) {
  return read(path, ReadOptions{});
}

// A large file is mapped rather than read into a buffer of its own: each
// blob's content is read from the file straight into the blob, one copy.
std::expected<Application, PackageError> Application::read(const std::filesystem::path& path,
                                                           const ReadOptions& options) {
  return detail::guarded([&]() -> std::expected<Application, PackageError> {
    QEL_ASSIGN_OR_RETURN(
        auto file, detail::MappedFile::open(path, MAX_PACKAGE_BYTES, DEFAULT_VIEW_COPY_BYTES));
    detail::log_debug("reading package file {} of {} bytes", path.string(), file.bytes().size());
    QEL_TRY(detail::check_message_size(file.bytes().size()));
    const detail::MessageSource source{.bytes = file.bytes(), .fd = file.fd(), .path = file.path()};
    QEL_ASSIGN_OR_RETURN(auto read, detail::read_message(source, options, detail::BlobPass::Keep));
    return std::move(read.app);
  });
}

}  // namespace qel_package
