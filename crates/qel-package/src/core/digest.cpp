// The canonical digest of an application; the encoding is documented in
// qel_package/digest.hpp and must change only together with its version tag.

#include <qel_package/digest.hpp>

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "detail/blob_sizes.hpp"

namespace qel_package {
namespace {

// The tags are fed with no length in front, so their fixed widths (14 + 12 = 26 bytes) are what
// puts the length of the compiler version at a known place.
static_assert(DIGEST_ENCODING_TAG.size() == 14 && DIGEST_VERSION_TAG.size() == 12,
              "the tag widths are part of the encoding");
static_assert(sizeof(std::size_t) <= sizeof(std::uint64_t), "lengths are fed as 64-bit values");

// Lengths and blob indices enter the encoding as u64 on every platform.
std::uint64_t len(std::size_t length) { return static_cast<std::uint64_t>(length); }

// The count in front keeps neighbouring lists apart: {1}, {2} and {1, 2}, {} hold the same values
// but feed different bytes. An empty list still feeds its zero count.
void hash_u32_list(Sha256& hash, const std::vector<std::uint32_t>& values) {
  hash.update_le(len(values.size()));
  // Both branches must feed the same bytes, or one application would have two digests on two
  // platforms; the first only saves a call per value.
  if constexpr (std::endian::native == std::endian::little) {
    // The list in memory already is its encoding.
    hash.update(std::span(reinterpret_cast<const std::uint8_t*>(values.data()),
                          values.size() * sizeof(std::uint32_t)));
  } else {
    for (const std::uint32_t value : values) hash.update_le(value);
  }
}

// The order of the fields here and in the functions below is part of the encoding: swapping two of
// them changes the digest of existing packages.
void hash_tile(Sha256& hash, const TileImage& tile) {
  hash.update_le(tile.physical_tile, tile.entry_point, tile.command_address,
                 tile.diagnostic_address, len(tile.segments.size()));
  for (const Segment& segment : tile.segments) {
    // A segment names its blob by position. The blob digests were fed in that same order before
    // the tiles, so the index ties the segment to its content.
    hash.update_le(segment.address, segment.memory_size, len(segment.blob), segment.blob_offset,
                   segment.file_size, segment.flags);
  }
}

// Nothing marks whether a list holds inputs, outputs or weights; the fixed order of the three
// calls and the counts do. Moving the last input to the front of the outputs changes both counts,
// and so the digest.
void hash_bindings(Sha256& hash, const std::vector<Binding>& bindings) {
  hash.update_le(len(bindings.size()));
  for (const Binding& binding : bindings) {
    hash_string(hash, binding.name);
    hash_string(hash, binding.dtype);
    hash_u32_list(hash, binding.shape);
    hash.update_le(len(binding.slices.size()));
    for (const RegionSlice& slice : binding.slices) {
      hash.update_le(slice.tile, slice.tile_address, slice.file_offset, slice.size);
    }
  }
}

void hash_host_slices(Sha256& hash, const std::vector<HostSlice>& slices) {
  hash.update_le(len(slices.size()));
  for (const HostSlice& slice : slices) {
    hash.update_le(slice.page, slice.page_offset, slice.file_offset, slice.size);
  }
}

void hash_host_exchange(Sha256& hash, const HostExchange& exchange) {
  hash.update_le(exchange.startup_mark, exchange.command_page, exchange.command_offset,
                 len(exchange.pages.size()));
  for (const HostPage& page : exchange.pages) hash.update_le(page.index, page.size);
  hash_u32_list(hash, exchange.attach_order);
  hash.update_le(len(exchange.calls.size()));
  for (const HostCall& call : exchange.calls) {
    hash_string(hash, call.name);
    hash.update_le(call.command, call.phases, call.invocations);
    hash_host_slices(hash, call.inputs);
    hash_host_slices(hash, call.outputs);
    hash_u32_list(hash, call.input_batch_ends);
    hash_u32_list(hash, call.output_batch_ends);
  }
}

}  // namespace

void hash_len(Sha256& hash, std::size_t length) { hash.update_le(len(length)); }

// With the length first, "ab" then "c" and "a" then "bc" feed different bytes although their
// characters run together the same.
void hash_string(Sha256& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash.update(value);
}

std::string hex_digest(const Digest& digest) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    // The high half comes first and each byte gives two digits, so leading zeros stay: 0x05
    // becomes "05" and 0xa7 becomes "a7".
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
  return text;
}

Digest Application::build_digest() const { return detail::build_digest(*this, blobs); }

Digest detail::build_digest(const Application& app, BlobSizes sizes) {
  Sha256 hash;
  hash.update(DIGEST_ENCODING_TAG);
  hash.update(DIGEST_VERSION_TAG);
  hash_string(hash, app.compiler_version);
  hash_len(hash, app.blobs.size());
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    // The stored digest stands for the content, which is not hashed again here, so each blob's
    // digest must already match its bytes. The size comes from `sizes` and not from the blob,
    // which lets records without blob bytes give the same digest.
    hash.update(app.blobs[i].digest);
    hash.update_le(len(sizes[i]));
  }
  hash.update_le(len(app.tiles.size()));
  for (const TileImage& tile : app.tiles) hash_tile(hash, tile);
  hash_bindings(hash, app.inputs);
  hash_bindings(hash, app.outputs);
  hash_bindings(hash, app.weights);
  hash_host_exchange(hash, app.host_exchange);
  hash.update_le(len(app.entry_points.size()));
  for (const EntryPoint& entry : app.entry_points) {
    hash_string(hash, entry.name);
    hash.update_le(entry.command, entry.external_syncs);
  }
  hash.update_le(len(app.device_config_writes.size()));
  for (const DeviceConfigWrite& write : app.device_config_writes) {
    hash.update_le(write.offset, write.value);
  }
  return hash.finish();
}

}  // namespace qel_package
