/*
 * Works out how many words a package takes as a single-segment Cap'n Proto message, supplies the
 * memory the message is built in, and turns the finished message into bytes. The counts are made
 * from the in-memory application before anything is built, so they have to mirror the encoding
 * object by object. Struct sizes come from the generated schema types and follow the schema by
 * themselves, but a new text, data or list field needs its own term in the sum. If a build
 * outgrows the first segment, allocateSegment adds further ones.
 */
#include "files/detail/message_layout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <capnp/serialize.h>

#include <qel_package/schema/application.capnp.h>

namespace qel_package::detail {
namespace {

// Words a struct of type T takes: its data section and its pointers.
template <typename T>
constexpr std::uint64_t struct_words() {
  return std::uint64_t{T::_capnpPrivate::dataWordSize} + T::_capnpPrivate::pointerCount;
}

// A list of structs carries one tag word before its elements, even when empty.
template <typename T>
constexpr std::uint64_t struct_list_words(std::uint64_t count) {
  // Two elements of a three-word struct take 1 + 2 * 3 = 7 words; an empty list takes 1.
  return 1 + count * struct_words<T>();
}

// Rounds up to whole words: three values are 12 bytes and take (12 + 7) / 8 = 2 words, and an
// empty list takes none.
constexpr std::uint64_t u32_list_words(std::uint64_t count) { return (count * 4 + 7) / 8; }

// A running word count that saturates instead of wrapping; counts of
// in-memory vectors are far below the point where the products could wrap.
class WordCount {
 public:
  void add(std::uint64_t words) {
    // Compares against the room left, because adding first could already wrap. Once the total
    // reaches the maximum it stays there.
    total_ = words > std::numeric_limits<std::uint64_t>::max() - total_
                 ? std::numeric_limits<std::uint64_t>::max()
                 : total_ + words;
  }
  [[nodiscard]] std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

// The pointers to name, dtype, shape and slices are already counted within each element, so the
// loop adds only the objects they point to.
void add_bindings(WordCount& words, const std::vector<Binding>& bindings) {
  words.add(struct_list_words<schema::Binding>(bindings.size()));
  for (const Binding& binding : bindings) {
    words.add(text_words(binding.name.size()));
    words.add(text_words(binding.dtype.size()));
    words.add(u32_list_words(binding.shape.size()));
    words.add(struct_list_words<schema::RegionSlice>(binding.slices.size()));
  }
}

}  // namespace

std::uint64_t package_message_words(const Application& app, std::string_view producer,
                                    std::span<const std::size_t> stored_sizes) {
  WordCount words;
  words.add(1);  // the root pointer
  words.add(struct_words<schema::Application>());
  // The order of the sum follows the schema; in one segment the order in
  // which objects are allocated does not change the total.
  words.add(text_words(producer.size()));
  words.add(text_words(app.compiler_version.size()));
  words.add(struct_list_words<schema::Blob>(app.blobs.size()));
  // Needs one stored size for each blob, since the loop follows stored_sizes and not app.blobs.
  // Each blob brings a digest as well as its data.
  for (const std::size_t stored : stored_sizes) {
    words.add(data_words(sizeof(Digest)));
    words.add(data_words(stored));
  }
  words.add(struct_list_words<schema::TileImage>(app.tiles.size()));
  for (const TileImage& tile : app.tiles) {
    words.add(struct_list_words<schema::Segment>(tile.segments.size()));
  }
  add_bindings(words, app.inputs);
  add_bindings(words, app.outputs);
  add_bindings(words, app.weights);
  const HostExchange& host = app.host_exchange;
  words.add(struct_words<schema::HostExchange>());
  words.add(struct_list_words<schema::HostPage>(host.pages.size()));
  words.add(u32_list_words(host.attach_order.size()));
  words.add(struct_list_words<schema::HostCall>(host.calls.size()));
  for (const HostCall& call : host.calls) {
    words.add(text_words(call.name.size()));
    words.add(struct_list_words<schema::HostSlice>(call.inputs.size()));
    words.add(struct_list_words<schema::HostSlice>(call.outputs.size()));
    words.add(u32_list_words(call.input_batch_ends.size()));
    words.add(u32_list_words(call.output_batch_ends.size()));
  }
  words.add(struct_list_words<schema::EntryPoint>(app.entry_points.size()));
  for (const EntryPoint& entry : app.entry_points) words.add(text_words(entry.name.size()));
  words.add(struct_list_words<schema::DeviceConfigWrite>(app.device_config_writes.size()));
  // The digest of the package itself, on top of those counted for the blobs.
  words.add(data_words(sizeof(Digest)));
  return words.total();
}

// Unlike the total, this offset depends on allocation order: it holds only if the root, the two
// texts and the blob list are allocated before any blob's content. The leading 1 is the root
// pointer.
std::uint64_t blob_region_start_words(const Application& app, std::string_view producer) {
  return 1 + struct_words<schema::Application>() + text_words(producer.size()) +
         text_words(app.compiler_version.size()) +
         struct_list_words<schema::Blob>(app.blobs.size());
}

kj::ArrayPtr<capnp::word> PackageMessageBuilder::allocateSegment(capnp::uint minimum_size) {
  if (!first_segment_taken_ && first_segment_.size() >= minimum_size) {
    first_segment_taken_ = true;
    return first_segment_;
  }
  // Set even when the first segment was too small, so a later, smaller request cannot be given it
  // out of turn.
  first_segment_taken_ = true;
  const std::size_t size = std::max<std::size_t>(minimum_size, EXTRA_SEGMENT_WORDS);
  auto segment = std::make_unique<capnp::word[]>(size);  // zeroed, as the builder requires
  // The view is taken before the move empties the pointer. It stays valid when extra_segments_
  // grows, because only the owning pointers move, not the arrays.
  const kj::ArrayPtr<capnp::word> words(segment.get(), size);
  extra_segments_.push_back(std::move(segment));
  return words;
}

// The result begins with the segment table, so it is longer than the segments: one segment of 10
// words gives 11 words, or 88 bytes.
std::vector<std::uint8_t> frame_segments(capnp::MessageBuilder& builder) {
  const kj::Array<capnp::word> flat = capnp::messageToFlatArray(builder);
  const auto bytes = flat.asBytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace qel_package::detail
