// The canonical-encoding check: a package read, encoded again from its
// records and stored blobs as the writer encodes them, and compared byte for
// byte. A difference is named after what the encoding holds at that byte, found
// by walking the re-encoded message with the schema.

#include <qel_package/canonical.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <capnp/any.h>
#include <capnp/dynamic.h>
#include <capnp/serialize.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <qel/version.hpp>
#include <qel_package/mapping.hpp>
#include <qel_text/quote.hpp>

#include <qel_internal/try.hpp>

#include "detail/invalid.hpp"
#include "files/detail/blob_codec.hpp"
#include "files/detail/capnp_fetch.hpp"
#include "files/detail/message_layout.hpp"
#include "files/detail/message_words.hpp"

namespace qel_package {
namespace {

using detail::as_text;
using detail::fetch;
using detail::fetch_text;
using detail::invalid;

/// The `producer` that `Application::write` of this library version writes.
constexpr std::string_view PRODUCER = "qel_package " QEL_VERSION_STRING;

/// How one blob is stored in the file being checked.
struct StoredForm {
  schema::BlobCodec codec;
  capnp::Data::Reader bytes;
};

// A stored form the writer never produces: a frame it would not have kept,
// or one made with settings it does not use. The bytes are copied into the
// re-encoding as found, so these rules are checked on their own; `offset`
// is where the stored bytes start in the file. The compressed blocks are
// taken as they are: another zstd build or level compresses differently.
std::expected<void, PackageError> check_stored_form(std::size_t index, const StoredForm& form,
                                                    std::size_t content_size, std::size_t offset) {
  if (form.codec != schema::BlobCodec::ZSTD) return {};
  const std::size_t saving = content_size / detail::ZSTD_MIN_SAVING_DIVISOR;
  if (saving == 0 || form.bytes.size() > content_size - saving) {
    return invalid(
        "not the canonical encoding: blob {} (at byte {}) stores {} content bytes as a zstd "
        "frame of {} bytes, and the writer keeps a frame only when it saves an eighth",
        index, offset, content_size, form.bytes.size());
  }
  ZSTD_frameHeader header{};
  // The reader decoded the frame, so its header is whole.
  if (ZSTD_getFrameHeader(&header, form.bytes.begin(), form.bytes.size()) != 0) {
    return invalid("not the canonical encoding: blob {} (at byte {}) has no zstd frame header",
                   index, offset);
  }
  // Byte 4 is the frame header descriptor; zstd leaves its unused bit clear.
  constexpr std::size_t DESCRIPTOR = 4;
  constexpr std::uint8_t UNUSED_BIT = 0x10;
  const char* fault = nullptr;
  if (header.frameContentSize != content_size) {
    fault = "declares no content size";
  } else if (header.checksumFlag != 0) {
    fault = "carries a checksum";
  } else if (header.dictID != 0) {
    fault = "names a dictionary";
  } else if ((form.bytes[DESCRIPTOR] & UNUSED_BIT) != 0) {
    fault = "sets the unused bit";
  }
  if (fault != nullptr) {
    return invalid(
        "not the canonical encoding: byte {} (the zstd frame header of blob {}) {}, which the "
        "writer's frames do not",
        offset + DESCRIPTOR, index, fault);
  }
  return {};
}

// Fills the root in the order of the writer, so that the builder lays the
// message out as the writer's does; the blobs keep the stored forms found.
void fill_root(schema::Application::Builder root, const Application& app,
               const std::vector<StoredForm>& forms) {
  root.setFormatVersion(PACKAGE_FORMAT_VERSION);
  root.setProducer(as_text(PRODUCER));
  root.setCompilerVersion(as_text(app.compiler_version));
  auto blobs = root.initBlobs(static_cast<capnp::uint>(app.blobs.size()));
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  for (capnp::uint i = 0; i < blobs.size(); ++i) {
    const Blob& blob = app.blobs[i];
    blobs[i].setCodec(forms[i].codec);
    blobs[i].setSize(blob.bytes.size());
    blobs[i].setDigest(capnp::Data::Reader(blob.digest.data(), blob.digest.size()));
    blobs[i].setData(forms[i].bytes);
    total += blob.bytes.size();
    largest = std::max<std::uint64_t>(largest, blob.bytes.size());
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
  root.setTotalBlobSize(total);
  root.setLargestBlobSize(largest);
  const Digest digest = app.build_digest();
  root.setDigest(capnp::Data::Reader(digest.data(), digest.size()));
}

/// The canonical encoding of a package, with the builder that made it, so
/// that its layout can be walked when a byte differs.
struct Canonical {
  std::unique_ptr<capnp::word[]> first_segment;
  std::unique_ptr<detail::PackageMessageBuilder> builder;
  std::vector<std::uint8_t> bytes;
};

Canonical encode(const Application& app, const std::vector<StoredForm>& forms) {
  std::vector<std::size_t> stored_sizes;
  stored_sizes.reserve(forms.size());
  for (const StoredForm& form : forms) stored_sizes.push_back(form.bytes.size());
  const std::uint64_t words = std::min(detail::package_message_words(app, PRODUCER, stored_sizes),
                                       detail::MAX_SEGMENT_WORDS);
  Canonical canonical;
  canonical.first_segment = std::make_unique<capnp::word[]>(words);  // zeroed
  canonical.builder = std::make_unique<detail::PackageMessageBuilder>(
      kj::ArrayPtr<capnp::word>(canonical.first_segment.get(), words));
  fill_root(canonical.builder->initRoot<schema::Application>(), app, forms);
  canonical.bytes = detail::frame_segments(*canonical.builder);
  return canonical;
}

// Schema names in the form of the records' own fields: `memorySize` is `memory_size`.
std::string snake_case(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Bits of a data field of this type; 0 for pointer fields.
unsigned data_bits(capnp::schema::Type::Which type) {
  using Type = capnp::schema::Type;
  switch (type) {
    case Type::BOOL: return 1;
    case Type::INT8:
    case Type::UINT8: return 8;
    case Type::INT16:
    case Type::UINT16:
    case Type::ENUM: return 16;
    case Type::INT32:
    case Type::UINT32:
    case Type::FLOAT32: return 32;
    case Type::INT64:
    case Type::UINT64:
    case Type::FLOAT64: return 64;
    default: return 0;
  }
}

/// What each byte of a one-segment message holds, by field path; bytes that
/// no field, pointer or list tag holds are padding.
class Layout {
 public:
  explicit Layout(const capnp::word* segment)
      : base_(reinterpret_cast<const std::uint8_t*>(segment) - detail::SINGLE_SEGMENT_TABLE_BYTES) {
    regions_.push_back({0, detail::SINGLE_SEGMENT_TABLE_BYTES, "segment table"});
    add(segment, sizeof(capnp::word), "root pointer");
  }

  void walk(capnp::DynamicStruct::Reader value, const std::string& path) {
    const auto data = value.as<capnp::AnyStruct>().getDataSection();
    // The pointer section follows the data section.
    const std::uint8_t* pointers = data.end();
    for (const auto field : value.getSchema().getFields()) {
      const auto proto = field.getProto();
      if (!proto.isSlot()) continue;
      const std::uint32_t offset = proto.getSlot().getOffset();
      const std::string name =
          (path.empty() ? "" : path + ".") + snake_case(proto.getName().cStr());
      const auto type = field.getType();
      if (const unsigned bits = data_bits(type.which()); bits != 0) {
        const std::size_t bytes = std::max(bits / 8, 1u);
        add(data.begin() + offset * bits / 8, bytes, name);
        continue;
      }
      if (type.which() == capnp::schema::Type::VOID) continue;
      const std::uint8_t* pointer = pointers + std::size_t{offset} * sizeof(capnp::word);
      add(pointer, sizeof(capnp::word), "pointer to " + name);
      if (!value.has(field)) continue;
      const auto target = value.get(field);
      switch (type.which()) {
        case capnp::schema::Type::TEXT: {
          const auto text = target.as<capnp::Text>();
          add_padded(text.begin(), text.size(), detail::text_words(text.size()), name);
          break;
        }
        case capnp::schema::Type::DATA: {
          const auto bytes = target.as<capnp::Data>();
          add_padded(bytes.begin(), bytes.size(), detail::data_words(bytes.size()), name);
          break;
        }
        case capnp::schema::Type::STRUCT: walk(target.as<capnp::DynamicStruct>(), name); break;
        case capnp::schema::Type::LIST: walk_list(target.as<capnp::DynamicList>(), pointer, name);
        default: break;
      }
    }
  }

  /// The name of what byte `offset` of the message holds.
  [[nodiscard]] std::string name_of(std::size_t offset) const {
    for (const Region& region : regions_) {
      if (offset >= region.begin && offset < region.end) return region.name;
    }
    return "padding";
  }

 private:
  struct Region {
    std::size_t begin;
    std::size_t end;
    std::string name;
  };

  void add(const void* at, std::size_t size, std::string name) {
    if (size == 0) return;
    const auto begin = static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - base_);
    regions_.push_back({begin, begin + size, std::move(name)});
  }

  // A field of `size` bytes in `words` words: the rest is its padding.
  void add_padded(const void* at, std::size_t size, std::uint64_t words, const std::string& name) {
    add(at, size, name);
    add(static_cast<const std::uint8_t*>(at) + size, words * sizeof(capnp::word) - size,
        "padding after " + name);
  }

  void walk_list(capnp::DynamicList::Reader list, const std::uint8_t* pointer,
                 const std::string& name) {
    if (list.getSchema().whichElementType() == capnp::schema::Type::STRUCT) {
      // A list of structs starts with a tag word, even when empty; the
      // pointer's offset (bits 2 to 31, in words) leads to it.
      std::int32_t low = 0;
      std::memcpy(&low, pointer, sizeof(low));
      const std::uint8_t* tag = pointer + sizeof(capnp::word) + (low >> 2) * 8;
      add(tag, sizeof(capnp::word), "list tag of " + name);
      for (capnp::uint i = 0; i < list.size(); ++i) {
        walk(list[i].as<capnp::DynamicStruct>(), name + "[" + std::to_string(i) + "]");
      }
      return;
    }
    const auto raw = list.as<capnp::AnyList>().getRawBytes();
    add_padded(raw.begin(), raw.size(), detail::data_words(raw.size()), name);
  }

  const std::uint8_t* base_;
  std::vector<Region> regions_;
};

// `file` is 8-byte aligned and holds the package `app` that was read from it.
std::expected<Application, PackageError> check_words(std::span<const std::uint8_t> file,
                                                     Application app) {
  // The file was read, so its message and blob list are well-formed.
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(file.data()),
                                              file.size() / sizeof(capnp::word));
  capnp::FlatArrayMessageReader reader(words, detail::bounded_reader_options(words.size()));
  QEL_ASSIGN_OR_RETURN(auto root, fetch([&] { return reader.getRoot<schema::Application>(); }));
  QEL_ASSIGN_OR_RETURN(auto producer, fetch_text([&] { return root.getProducer(); }));
  QEL_ASSIGN_OR_RETURN(auto blobs, fetch([&] { return root.getBlobs(); }));
  std::vector<StoredForm> forms;
  forms.reserve(blobs.size());
  for (const auto blob : blobs) {
    QEL_ASSIGN_OR_RETURN(auto data, fetch([&] { return blob.getData(); }));
    forms.push_back(StoredForm{.codec = blob.getCodec(), .bytes = data});
  }

  const Canonical canonical = encode(app, forms);
  const std::span<const std::uint8_t> expected = canonical.bytes;
  const auto [at_file, at_expected] =
      std::mismatch(file.begin(), file.end(), expected.begin(), expected.end());
  if (at_file != file.end() || at_expected != expected.end()) {
    const auto offset = static_cast<std::size_t>(at_file - file.begin());
    if (producer != PRODUCER) {
      return invalid(
          "not the canonical encoding of this library: byte {} differs, and the package's "
          "producer is {}, where this library writes {}",
          offset, qel_text::quoted(producer), qel_text::quoted(PRODUCER));
    }
    if (at_file == file.end() || at_expected == expected.end()) {
      return invalid("not the canonical encoding: the file has {} bytes, the encoding {}",
                     file.size(), expected.size());
    }
    // Only a message beyond 4 GiB has more than one segment.
    const auto segments = canonical.builder->getSegmentsForOutput();
    std::string what = "a later segment";
    if (segments.size() == 1) {
      Layout layout(segments[0].begin());
      layout.walk(capnp::toDynamic(canonical.builder->getRoot<schema::Application>().asReader()),
                  "");
      what = layout.name_of(offset);
    }
    return invalid(
        "not the canonical encoding: byte {} ({}) is 0x{:02x}, where the writer puts 0x{:02x}",
        offset, what, *at_file, *at_expected);
  }
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const auto offset = static_cast<std::size_t>(forms[i].bytes.begin() - file.data());
    QEL_TRY(check_stored_form(i, forms[i], app.blobs[i].bytes.size(), offset));
  }
  return app;
}

}  // namespace

std::expected<Application, PackageError> check_canonical(std::span<const std::uint8_t> file,
                                                         const ReadOptions& options) {
  QEL_ASSIGN_OR_RETURN(auto app, Application::read(file, options));
  return detail::decode_message_words(
      file, "the package message",
      [&](std::span<const std::uint8_t> words) { return check_words(words, std::move(app)); });
}

}  // namespace qel_package
