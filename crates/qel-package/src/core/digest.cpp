// The canonical digest of an application; the encoding is documented in
// qel_package/digest.hpp and must change only together with its version tag.

#include <qel_package/digest.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qel_package {
namespace {

static_assert(DIGEST_ENCODING_TAG.size() == 14 && DIGEST_VERSION_TAG.size() == 12,
              "the tag widths are part of the encoding");
static_assert(sizeof(std::size_t) <= sizeof(std::uint64_t), "lengths are fed as 64-bit values");

void hash_u32(Sha256& hash, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes{
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  hash.update(bytes);
}

void hash_u64(Sha256& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  hash.update(bytes);
}

void hash_u32_list(Sha256& hash, const std::vector<std::uint32_t>& values) {
  hash_len(hash, values.size());
  for (const std::uint32_t value : values) hash_u32(hash, value);
}

void hash_tile(Sha256& hash, const TileImage& tile) {
  hash_u32(hash, tile.physical_tile);
  hash_u32(hash, tile.entry_point);
  hash_u32(hash, tile.command_address);
  hash_u32(hash, tile.diagnostic_address);
  hash_len(hash, tile.segments.size());
  for (const Segment& segment : tile.segments) {
    hash_u32(hash, segment.address);
    hash_u32(hash, segment.memory_size);
    hash_len(hash, segment.blob);
    hash_u64(hash, segment.blob_offset);
    hash_u32(hash, segment.file_size);
    hash_u32(hash, segment.flags);
  }
}

void hash_bindings(Sha256& hash, const std::vector<Binding>& bindings) {
  hash_len(hash, bindings.size());
  for (const Binding& binding : bindings) {
    hash_string(hash, binding.name);
    hash_string(hash, binding.dtype);
    hash_u32_list(hash, binding.shape);
    hash_len(hash, binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      hash_u32(hash, slice.tile);
      hash_u32(hash, slice.tile_address);
      hash_u64(hash, slice.file_offset);
      hash_u64(hash, slice.size);
    }
  }
}

void hash_host_slices(Sha256& hash, const std::vector<HostSlice>& slices) {
  hash_len(hash, slices.size());
  for (const HostSlice& slice : slices) {
    hash_u32(hash, slice.page);
    hash_u64(hash, slice.page_offset);
    hash_u64(hash, slice.file_offset);
    hash_u64(hash, slice.size);
  }
}

void hash_host_exchange(Sha256& hash, const HostExchange& exchange) {
  hash_u32(hash, exchange.startup_mark);
  hash_u32(hash, exchange.command_page);
  hash_u64(hash, exchange.command_offset);
  hash_len(hash, exchange.pages.size());
  for (const HostPage& page : exchange.pages) {
    hash_u32(hash, page.index);
    hash_u64(hash, page.size);
  }
  hash_u32_list(hash, exchange.attach_order);
  hash_len(hash, exchange.calls.size());
  for (const HostCall& call : exchange.calls) {
    hash_string(hash, call.name);
    hash_u32(hash, call.command);
    hash_u32(hash, call.phases);
    hash_u32(hash, call.invocations);
    hash_host_slices(hash, call.inputs);
    hash_host_slices(hash, call.outputs);
    hash_u32_list(hash, call.input_batch_ends);
    hash_u32_list(hash, call.output_batch_ends);
  }
}

}  // namespace

void hash_len(Sha256& hash, std::size_t length) { hash_u64(hash, length); }

void hash_string(Sha256& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash.update(value);
}

std::string hex_digest(const Digest& digest) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
  return text;
}

Digest Application::build_digest() const {
  Sha256 hash;
  hash.update(DIGEST_ENCODING_TAG);
  hash.update(DIGEST_VERSION_TAG);
  hash_string(hash, compiler_version);
  hash_len(hash, blobs.size());
  for (const Blob& blob : blobs) {
    hash.update(blob.digest);
    hash_len(hash, blob.bytes.size());
  }
  hash_len(hash, tiles.size());
  for (const TileImage& tile : tiles) hash_tile(hash, tile);
  hash_bindings(hash, inputs);
  hash_bindings(hash, outputs);
  hash_bindings(hash, weights);
  hash_host_exchange(hash, host_exchange);
  hash_len(hash, entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    hash_string(hash, entry.name);
    hash_u32(hash, entry.command);
    hash_u32(hash, entry.external_syncs);
  }
  hash_len(hash, device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    hash_u32(hash, write.offset);
    hash_u32(hash, write.value);
  }
  return hash.finish();
}

}  // namespace qel_package
