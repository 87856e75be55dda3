/*
 * Pins down the application digest from several sides. A small encoder in the test writes the
 * expected byte stream and hashes it, fixed hex values guard against changes in the encoding, and
 * a table of mutations shows that each listed change gives a digest of its own. Most cases start
 * from the same sample application, so a change to that sample also changes a pinned value. A new
 * field in the encoding needs a matching step in the hand-written encoding and an entry in the
 * mutation table.
 */
#include <qel_package/digest.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include <qel_package/records.hpp>
#include <qel_package/sha256.hpp>

#include "detail/application_access.hpp"
#include "sample_application.hpp"

namespace qel_package {
namespace {

using qel_package_test::counting_bytes;
using qel_package_test::sample_application;

TEST(HexDigest, RendersLowercaseDigitsHighHalfFirst) {
  Digest digest{};
  EXPECT_EQ(hex_digest(digest), std::string(64, '0'));
  digest[0] = 0xab;
  // A value below 0x10 checks that the leading zero is kept: 0x0f must give "0f", not "f".
  digest[31] = 0x0f;
  EXPECT_EQ(hex_digest(digest), "ab" + std::string(60, '0') + "0f");
  // The largest value is 31 * 8 = 248, or 0xf8, so the products fit in a byte and the cast loses
  // nothing.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8);
  EXPECT_EQ(hex_digest(digest), "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
}

// Builds the documented encoding byte by byte, independently of the library.
class Encoding {
 public:
  Encoding& u32(std::uint32_t v) { return le(v, 4); }
  Encoding& u64(std::uint64_t v) { return le(v, 8); }
  // Lengths take eight bytes whatever the width of std::size_t, so the encoding does not depend on
  // the platform.
  Encoding& len(std::size_t v) { return le(v, 8); }
  Encoding& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // A digest has a fixed size, so it goes in without a length in front.
  Encoding& raw(const Digest& digest) {
    bytes_.insert(bytes_.end(), digest.begin(), digest.end());
    return *this;
  }
  // The length in front keeps neighbouring strings apart: "ab" then "c" and "a" then "bc" would
  // otherwise give the same bytes.
  Encoding& str(std::string_view text) { return len(text.size()).raw(text); }
  Encoding& u32s(const std::vector<std::uint32_t>& values) {
    // The count comes first, so an empty list still adds eight zero bytes and cannot be confused
    // with a list that is absent.
    len(values.size());
    for (const auto v : values) u32(v);
    return *this;
  }
  [[nodiscard]] Digest digest() const { return sha256(bytes_); }

 private:
  Encoding& le(std::uint64_t v, int width) {
    // The lowest byte goes first: 0x0102 with width 4 becomes 02 01 00 00. The cast keeps just the
    // low eight bits of each shifted value.
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

TEST(HashHelpers, FeedLittleEndianLengthsAndCountedStrings) {
  Sha256 hash;
  hash_len(hash, 0x0102030405060708);
  hash_string(hash, "");
  // The accented letter takes two bytes in UTF-8, so the counted length must be 3 bytes, not 2
  // characters.
  hash_string(hash, "h\xc3\xa9");
  EXPECT_EQ(hash.finish(), Encoding().len(0x0102030405060708).str("").str("h\xc3\xa9").digest());
  // Written out literally so that the byte order is also checked without the Encoding class, which
  // could share a mistake with the library.
  const std::uint8_t expected_prefix[] = {8, 7, 6, 5, 4, 3, 2, 1};
  Sha256 prefix;
  hash_len(prefix, 0x0102030405060708);
  EXPECT_EQ(prefix.finish(), sha256(expected_prefix));
}

TEST(BuildDigest, FollowsTheDocumentedEncoding) {
  const Application app = sample_application();
  Encoding e;
  // The two leading tags are raw, without lengths, while the compiler version is counted like
  // other strings.
  e.raw("qel-app-digest").raw("version 0001").str(app.compiler_version);
  e.len(app.blobs.size());
  // A blob enters through its stored digest and its length; its bytes are not fed in again.
  // Changing bytes without changing either of these would leave the application digest as it was.
  for (const Blob& blob : app.blobs) e.raw(blob.digest).len(blob.bytes.size());
  e.len(app.tiles.size());
  for (const TileImage& tile : app.tiles) {
    e.u32(tile.physical_tile).u32(tile.entry_point).u32(tile.command_address);
    e.u32(tile.diagnostic_address).len(tile.segments.size());
    for (const Segment& s : tile.segments) {
      // The blob index is written with eight bytes, like a length, although the addresses and
      // sizes around it take four. Field widths here must match the library exactly, or everything
      // after them shifts.
      e.u32(s.address).u32(s.memory_size).len(s.blob).u64(s.blob_offset).u32(s.file_size);
      e.u32(s.flags);
    }
  }
  // The order of these three lists is part of the encoding. Nothing but position tells an input
  // binding from an output or a weight, so each list writes its count even when it is empty.
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    e.len(list->size());
    for (const Binding& b : *list) {
      e.str(b.name).str(b.dtype).u32s(b.shape).len(b.slices.size());
      for (const RegionSlice& s : b.slices) {
        e.u32(s.tile).u32(s.tile_address).u64(s.file_offset).u64(s.size);
      }
    }
  }
  const HostExchange& x = app.host_exchange;
  e.u32(x.startup_mark).u32(x.command_page).u64(x.command_offset).len(x.pages.size());
  for (const HostPage& p : x.pages) e.u32(p.index).u64(p.size);
  e.u32s(x.attach_order).len(x.calls.size());
  for (const HostCall& c : x.calls) {
    e.str(c.name).u32(c.command).u32(c.phases).u32(c.invocations);
    // Inputs come before outputs and share one slice layout, so the count of each side is what
    // marks the border between them.
    for (const auto* side : {&c.inputs, &c.outputs}) {
      e.len(side->size());
      for (const HostSlice& s : *side) {
        e.u32(s.page).u64(s.page_offset).u64(s.file_offset).u64(s.size);
      }
    }
    e.u32s(c.input_batch_ends).u32s(c.output_batch_ends);
  }
  e.len(app.entry_points.size());
  for (const EntryPoint& p : app.entry_points) e.str(p.name).u32(p.command).u32(p.external_syncs);
  e.len(app.device_config_writes.size());
  for (const DeviceConfigWrite& w : app.device_config_writes) e.u32(w.offset).u32(w.value);

  // Comparing the hex forms makes a failure print readable digests.
  EXPECT_EQ(hex_digest(app.build_digest()), hex_digest(e.digest()));
}

// Digests stored in package files must stay valid: these values change only
// together with the encoding's version tag.
TEST(BuildDigest, StaysStable) {
  // The empty application is pinned as well, so a change to the tags or to the empty-list counts
  // shows up apart from any change to the sample.
  EXPECT_EQ(hex_digest(Application().build_digest()),
            "a2551fa393bc881ab2fc32ffa5966e957de27c7bf12ada844db3fdf6d89d6601");
  EXPECT_EQ(hex_digest(sample_application().build_digest()),
            "354db64cdf8f304239f2e8540536c342e2b644fb18a90c8a1feed9b270bff3fc");
}

TEST(BuildDigest, DependsOnlyOnFieldValuesAndListOrder) {
  const Digest expected = sample_application().build_digest();
  EXPECT_EQ(sample_application().build_digest(), expected);

  // Another history of `add_blob` calls that ends in the same blobs.
  Application repeated = sample_application();
  repeated.blobs.clear();
  // The index must be emptied together with the blobs. Otherwise add_blob would find entries
  // pointing past the end of the list and stop on its bounds assertion.
  ApplicationAccess::blob_indices(repeated).clear();
  // Four calls leave two blobs, the 64-byte one first, because the repeats store nothing new.
  repeated.add_blob(counting_bytes(64));
  repeated.add_blob(counting_bytes(64));
  repeated.add_blob(counting_bytes(32, 100));
  repeated.add_blob(counting_bytes(64));
  EXPECT_EQ(repeated.build_digest(), expected);

  // The digest index takes no part.
  Application unindexed = sample_application();
  ApplicationAccess::blob_indices(unindexed).clear();
  EXPECT_EQ(unindexed.build_digest(), expected);
}

// Moves the last element of `from` to the front of `to`, the neighbouring list.
template <class T>
void move_last_to_front(std::vector<T>& from, std::vector<T>& to) {
  // The source list must not be empty, since its last element is read here. Reading the two lists
  // one after the other gives the same elements before and after: [a, b] and [c] become [a] and
  // [b, c]. Just the counts in the encoding can therefore tell the two states apart.
  std::vector<T> moved{from.back()};
  moved.insert(moved.end(), to.begin(), to.end());
  to = std::move(moved);
  from.pop_back();
}

// One named change, applied in place to a fresh sample. The name appears in failure messages and
// is stored as a view, so it must outlive the test; the string literals in the table do.
struct Mutation {
  std::string_view name;
  std::function<void(Application&)> apply;
};

// Every field of every record, every list's order and length, and values
// that move between neighbouring lists.
const Mutation MUTATIONS[] = {
    {"compiler_version", [](Application& a) { a.compiler_version += "."; }},
    {"blob digest", [](Application& a) { a.blobs[1].digest[31] ^= 1; }},
    {"blob length", [](Application& a) { a.blobs[1].bytes.push_back(0); }},
    {"blob order", [](Application& a) { std::swap(a.blobs[0], a.blobs[1]); }},
    {"blob added", [](Application& a) { a.add_blob({1}); }},
    {"physical_tile", [](Application& a) { a.tiles[0].physical_tile += 1; }},
    {"entry_point", [](Application& a) { a.tiles[0].entry_point += 1; }},
    {"command_address", [](Application& a) { a.tiles[0].command_address += 1; }},
    {"diagnostic_address", [](Application& a) { a.tiles[0].diagnostic_address += 1; }},
    {"tile order", [](Application& a) { std::swap(a.tiles[0], a.tiles[1]); }},
    {"segment address", [](Application& a) { a.tiles[0].segments[1].address += 1; }},
    {"segment memory_size", [](Application& a) { a.tiles[0].segments[1].memory_size += 1; }},
    {"segment blob", [](Application& a) { a.tiles[0].segments[1].blob += 1; }},
    {"segment blob_offset", [](Application& a) { a.tiles[0].segments[1].blob_offset += 1; }},
    {"segment file_size", [](Application& a) { a.tiles[0].segments[1].file_size += 1; }},
    {"segment flags", [](Application& a) { a.tiles[0].segments[1].flags += 1; }},
    {"segment order",
     [](Application& a) { std::swap(a.tiles[0].segments[0], a.tiles[0].segments[1]); }},
    {"segment moved to the next tile",
     [](Application& a) { move_last_to_front(a.tiles[0].segments, a.tiles[1].segments); }},
    {"binding name", [](Application& a) { a.inputs[0].name += "."; }},
    {"binding dtype", [](Application& a) { a.inputs[0].dtype += "."; }},
    {"name and dtype boundary",
     [](Application& a) {
       // The name and dtype "imagef" and "32" join to the same characters as "image" and "f32", so
       // it takes the string lengths to separate them.
       a.inputs[0].name = "imagef";
       a.inputs[0].dtype = "32";
     }},
    {"shape entry", [](Application& a) { a.inputs[0].shape[1] += 1; }},
    {"shape length", [](Application& a) { a.inputs[0].shape.push_back(1); }},
    {"shape order", [](Application& a) { std::swap(a.inputs[0].shape[0], a.inputs[0].shape[1]); }},
    {"region slice tile", [](Application& a) { a.weights[0].slices[1].tile += 1; }},
    {"region slice tile_address", [](Application& a) { a.weights[0].slices[1].tile_address += 1; }},
    {"region slice file_offset", [](Application& a) { a.weights[0].slices[1].file_offset += 1; }},
    {"region slice size", [](Application& a) { a.weights[0].slices[1].size += 1; }},
    {"region slice order",
     [](Application& a) { std::swap(a.weights[0].slices[0], a.weights[0].slices[1]); }},
    {"output binding field", [](Application& a) { a.outputs[0].slices[0].size += 1; }},
    {"binding moved from inputs to outputs",
     [](Application& a) {
       // The binding is copied before the inputs are cleared, as clearing destroys the original.
       a.outputs.insert(a.outputs.begin(), a.inputs[0]);
       a.inputs.clear();
     }},
    {"binding moved from outputs to weights",
     [](Application& a) {
       a.weights.insert(a.weights.begin(), a.outputs[0]);
       a.outputs.clear();
     }},
    {"binding order",
     [](Application& a) {
       a.weights.push_back(a.outputs[0]);
       a.weights.back().name = "w1";
       std::swap(a.weights[0], a.weights[1]);
     }},
    {"startup_mark", [](Application& a) { a.host_exchange.startup_mark += 1; }},
    {"command_page", [](Application& a) { a.host_exchange.command_page += 1; }},
    {"command_offset", [](Application& a) { a.host_exchange.command_offset += 1; }},
    {"page index", [](Application& a) { a.host_exchange.pages[1].index += 1; }},
    {"page size", [](Application& a) { a.host_exchange.pages[1].size += 1; }},
    {"page order",
     [](Application& a) { std::swap(a.host_exchange.pages[0], a.host_exchange.pages[1]); }},
    {"attach_order entry", [](Application& a) { a.host_exchange.attach_order[0] += 1; }},
    {"attach_order order",
     [](Application& a) {
       std::swap(a.host_exchange.attach_order[0], a.host_exchange.attach_order[1]);
     }},
    {"call name", [](Application& a) { a.host_exchange.calls[0].name += "."; }},
    {"call command", [](Application& a) { a.host_exchange.calls[0].command += 1; }},
    {"call phases", [](Application& a) { a.host_exchange.calls[0].phases += 1; }},
    {"call invocations", [](Application& a) { a.host_exchange.calls[0].invocations += 1; }},
    {"command and phases swapped",
     [](Application& a) {
       std::swap(a.host_exchange.calls[0].command, a.host_exchange.calls[0].phases);
     }},
    {"call order",
     [](Application& a) {
       a.host_exchange.calls.push_back(a.host_exchange.calls[0]);
       // The copy gets a name of its own, since swapping two identical calls would leave the list
       // unchanged.
       a.host_exchange.calls.back().name = "store";
       std::swap(a.host_exchange.calls[0], a.host_exchange.calls[1]);
     }},
    {"input slice page", [](Application& a) { a.host_exchange.calls[0].inputs[4].page += 1; }},
    {"input slice page_offset",
     [](Application& a) { a.host_exchange.calls[0].inputs[4].page_offset += 1; }},
    {"input slice file_offset",
     [](Application& a) { a.host_exchange.calls[0].inputs[4].file_offset += 1; }},
    {"input slice size", [](Application& a) { a.host_exchange.calls[0].inputs[4].size += 1; }},
    {"input slice order",
     [](Application& a) {
       auto& inputs = a.host_exchange.calls[0].inputs;
       std::swap(inputs[0], inputs[1]);
     }},
    {"output slice field", [](Application& a) { a.host_exchange.calls[0].outputs[0].size += 1; }},
    {"slice moved from inputs to outputs",
     [](Application& a) {
       move_last_to_front(a.host_exchange.calls[0].inputs, a.host_exchange.calls[0].outputs);
     }},
    {"input batch end", [](Application& a) { a.host_exchange.calls[0].input_batch_ends[0] += 1; }},
    {"input batch end added",
     [](Application& a) { a.host_exchange.calls[0].input_batch_ends.push_back(5); }},
    {"batch end moved to the outputs",
     [](Application& a) {
       auto& call = a.host_exchange.calls[0];
       // The value has to be copied to the outputs before pop_back removes it from the inputs.
       call.output_batch_ends.push_back(call.input_batch_ends.back());
       call.input_batch_ends.pop_back();
     }},
    {"output batch end", [](Application& a) { a.host_exchange.calls[0].output_batch_ends = {1}; }},
    {"entry point name", [](Application& a) { a.entry_points[0].name += "."; }},
    {"entry point command", [](Application& a) { a.entry_points[0].command += 1; }},
    {"entry point external_syncs", [](Application& a) { a.entry_points[0].external_syncs += 1; }},
    {"entry point added", [](Application& a) { a.entry_points.push_back(a.entry_points[0]); }},
    {"config offset", [](Application& a) { a.device_config_writes[1].offset += 1; }},
    {"config value", [](Application& a) { a.device_config_writes[1].value += 1; }},
    {"config order",
     [](Application& a) { std::swap(a.device_config_writes[0], a.device_config_writes[1]); }},
};

TEST(BuildDigest, ChangesWithEverySingleMutation) {
  absl::flat_hash_map<std::string, std::string_view> seen;
  // The untouched sample is entered first, so a field that the digest ignores is reported as
  // having the same digest as "unchanged".
  seen.emplace(hex_digest(sample_application().build_digest()), "unchanged");
  for (const auto& m : MUTATIONS) {
    SCOPED_TRACE(m.name);
    // A new sample for each entry keeps the mutations from piling up.
    Application app = sample_application();
    m.apply(app);
    // Checked before the digest, so that a table entry without effect is not mistaken for a gap in
    // the encoding. As an ASSERT it ends the whole test, and the remaining mutations are not
    // tried.
    ASSERT_FALSE(app == sample_application()) << "the mutation changes nothing";
    // When the digest is already present, emplace leaves the old entry in place and returns it,
    // which lets the message name the earlier mutation. Each digest is thus compared with those of
    // all earlier entries, not just with the sample's.
    const auto [entry, inserted] = seen.emplace(hex_digest(app.build_digest()), m.name);
    EXPECT_TRUE(inserted) << "same digest as " << entry->second;
  }
}

}  // namespace
}  // namespace qel_package
