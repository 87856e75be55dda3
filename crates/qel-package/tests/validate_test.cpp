/*
 * Mutates a valid sample application and compares what `validate` says with the exact text
 * expected. A test builds a fresh sample for each table row, applies the row's mutation and turns
 * the result into text with invalid_text. FAILURES holds changes that break a check, BOUNDARIES
 * changes that still pass, and RECORD_ORDER pairs of faults of which the one in the earlier record
 * is reported. A number at the start of a row's name is that of the check it exercises.
 * ReportsTheFirstFailingCheckOnly picks rows of FAILURES by position, so the order of that table
 * matters.
 */
#include <qel_package/validate.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <qel_package/records.hpp>
#include <qel_test_support.hpp>

#include "sample_application.hpp"

namespace qel_package {
namespace {

using qel_package_test::sample_application;
using qel_package_test::segment;
using qel_test::HoldsValue;

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The text of an `Invalid` failure, or a marker that says why there is none.
template <class T>
std::string invalid_text(const std::expected<T, PackageError>& result) {
  // Both markers stand in angle brackets, unlike the messages, so a mismatch shows at once why
  // there was no `Invalid` text. Tests that expect success compare with this one.
  if (result) return "<passed>";
  const auto* invalid = std::get_if<PackageError::Invalid>(&result.error().kind());
  return invalid ? invalid->text : "<not Invalid: " + result.error().debug() + ">";
}

struct Case {
  std::string_view name;
  std::function<void(Application&)> mutate;
  std::string_view text;  // the whole failure text
};

// One row per way each check can fail, each on an otherwise valid application.
// clang-format off
const Case FAILURES[] = {
    {"1: repeated configuration offset with another value",
     [](Application& a) { a.device_config_writes.push_back({.offset = 0x10, .value = 99}); },
     "device configuration write 2 repeats register offset 16"},
    {"2: repeated physical tile; its segments are not checked",
     [](Application& a) {
       TileImage copy = a.tiles[0];
       // There is no blob 99, so checking the segments of the copy first would give a message
       // about the blob instead.
       copy.segments[0].blob = 99;
       a.tiles.push_back(copy);
     },
     "physical tile 3 has more than one tile image"},
    {"3: extent crosses the end of the address space",
     [](Application& a) {
       // 4294967280 + 32 is 2^32 + 16; in 32 bits the end would wrap to 16 and look small.
       a.tiles[0].segments[0].address = U32_MAX - 15;
       a.tiles[0].segments[0].memory_size = 32;
     },
     "segment at address 4294967280 of tile 3 with memory size 32 ends beyond the 32-bit tile "
     "address space"},
    {"3: extent ends exactly at 2^32",
     [](Application& a) {
       // The end is exactly 2^32 and is refused: the highest end that passes is 2^32 - 1, which
       // BOUNDARIES tests with U32_MAX - 48.
       a.tiles[1].segments[0].address = U32_MAX - 47;
       a.tiles[1].segments[0].memory_size = 48;
     },
     "segment at address 4294967248 of tile 7 with memory size 48 ends beyond the 32-bit tile "
     "address space"},
    {"4: blob index past the blobs", [](Application& a) { a.tiles[1].segments[0].blob = 2; },
     "segment at address 0 of tile 7 names blob 2, but the application has 2 blobs"},
    {"4: file bytes one past the blob's end",
     [](Application& a) { a.tiles[0].segments[1].blob_offset = 57; },
     "segment at address 544 of tile 3 takes 8 bytes from offset 57 of blob 0, which holds only "
     "64 bytes"},
    {"4: file range whose end leaves 64 bits",
     [](Application& a) { a.tiles[0].segments[1].blob_offset = U64_MAX - 3; },
     "segment at address 544 of tile 3 takes 8 bytes from offset 18446744073709551612 of blob 0, "
     "which holds only 64 bytes"},
    {"4: more file bytes than memory",
     [](Application& a) { a.tiles[0].segments[1].memory_size = 7; },
     "segment at address 544 of tile 3 has file size 8 beyond its memory size 7"},
    {"5: overlapping extents",
     [](Application& a) {
       // The extents share 496..512. With file size 0 they take no blob bytes, so check 4 has
       // nothing to object to.
       a.tiles[0].segments = {segment(256, 256, 0, 0), segment(496, 272, 0, 0)};
     },
     "tile 3 has overlapping segments with extents 256..512 and 496..768"},
    {"5: overlapping extents listed the other way round",
     [](Application& a) {
       // The message lists the extents by address, not in the order they are given.
       a.tiles[0].segments = {segment(496, 272, 0, 0), segment(256, 256, 0, 0)};
     },
     "tile 3 has overlapping segments with extents 256..512 and 496..768"},
    {"5: equal starts sort by end",
     [](Application& a) { a.tiles[1].segments.push_back(segment(0, 8, 0, 8, 1)); },
     "tile 7 has overlapping segments with extents 0..8 and 0..48"},
    {"6: name repeated in another list", [](Application& a) { a.weights[0].name = "image"; },
     "weight binding \"image\" repeats the name of an earlier binding"},
    {"7: slice size of 2^32",
     [](Application& a) {
       // At address 0 the end is 2^32, which would break check 8 too; the size check comes first.
       a.inputs[0].slices[0].tile_address = 0;
       a.inputs[0].slices[0].size = std::uint64_t{1} << 32;
     },
     "region slice 0 of binding \"image\" has size 4294967296, which does not fit in 32 bits"},
    {"8: slice end at 2^32",
     [](Application& a) {
       a.weights[0].slices[1].tile_address = U32_MAX - 255;
       a.weights[0].slices[1].size = 256;
     },
     "region slice 1 of binding \"w0\" at tile address 4294967040 with size 256 ends beyond the "
     "32-bit tile address space"},
    {"9: slice on a tile without an image",
     [](Application& a) { a.outputs[0].slices[0].tile = 99; },
     "region slice 0 of binding \"logits\" lies on tile 99, which has no tile image"},
    {"10: two pages share an index", [](Application& a) { a.host_exchange.pages[1].index = 1; },
     "host page at position 1 repeats the index 1 of an earlier page"},
    {"11: attach order names no page",
     [](Application& a) { a.host_exchange.attach_order.push_back(9); },
     "attach order entry 2 names page 9, which is not a host page"},
    {"12: command page names no page", [](Application& a) { a.host_exchange.command_page = 9; },
     "command page 9 is not a host page"},
    {"12: command offset at the page's end",
     [](Application& a) { a.host_exchange.command_offset = 64; },
     "command offset 64 lies outside command page 1 of size 64"},
    {"13: call without a name", [](Application& a) { a.host_exchange.calls[0].name.clear(); },
     "host call 0 has an empty name"},
    {"13: call that never runs", [](Application& a) { a.host_exchange.calls[0].invocations = 0; },
     "host call \"fetch\" has 0 invocations, but a call runs at least once"},
    {"14: batches that leave the last slice out",
     [](Application& a) {
       // The ends rise and stay within the five inputs, so the one fault is that input 4 belongs
       // to no batch.
       a.host_exchange.calls[0].input_batch_ends = {2, 4};
     },
     "host call \"fetch\" has inputs batch ends that cover 4 of its 5 slices"},
    {"14: decreasing batch end",
     [](Application& a) {
       // The last end still equals 5, so the fault is the step from 3 down to 2 and not the
       // coverage.
       a.host_exchange.calls[0].input_batch_ends = {3, 2, 5};
     },
     "host call \"fetch\" has inputs batch end 2 below the previous end 3"},
    {"14: batch end past the slices",
     [](Application& a) {
       a.host_exchange.calls[0].input_batch_ends = {2, 6};
     },
     "host call \"fetch\" has inputs batch end 6 beyond its slice count 5"},
    {"15: output batches checked against the outputs",
     [](Application& a) { a.host_exchange.calls[0].output_batch_ends = {5}; },
     "host call \"fetch\" has outputs batch end 5 beyond its slice count 1"},
    {"16: input slice on no page",
     [](Application& a) { a.host_exchange.calls[0].inputs[3].page = 9; },
     "input slice 3 of host call \"fetch\" names page 9, which is not a host page"},
    {"16: output slice on no page",
     [](Application& a) { a.host_exchange.calls[0].outputs[0].page = 9; },
     "output slice 0 of host call \"fetch\" names page 9, which is not a host page"},
    {"17: slice one byte past its page", [](Application& a) { a.host_exchange.pages[1].size = 99; },
     "output slice 0 of host call \"fetch\" at page offset 96 with size 4 ends beyond the size 99 "
     "of page 2"},
    {"17: slice end that leaves 64 bits",
     [](Application& a) {
       // U64_MAX + 2 wraps to 1, which would seem to fit the 100-byte page if the plain sum were
       // compared.
       a.host_exchange.calls[0].inputs[0].page_offset = U64_MAX;
       a.host_exchange.calls[0].inputs[0].size = 2;
     },
     "input slice 0 of host call \"fetch\" at page offset 18446744073709551615 with size 2 ends "
     "beyond the size 100 of page 2"},
};
// clang-format on

TEST(Validate, SampleApplicationPasses) {
  EXPECT_THAT(sample_application().validate(), HoldsValue());
}

// Applies each case's mutation to a fresh sample and compares the whole text.
void expect_failures(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that no mutation carries over into the next.
    Application app = sample_application();
    c.mutate(app);
    EXPECT_EQ(invalid_text(app.validate()), c.text);
  }
}

TEST(Validate, ReportsEachCheckWithTheOffendingValues) { expect_failures(FAILURES); }

struct Mutation {
  std::string_view name;
  std::function<void(Application&)> mutate;
};

// Values just inside each bound pass, as do the shapes the checks allow.
const Mutation BOUNDARIES[] = {
    {"3: extent ending just below 2^32",
     [](Application& a) {
       // 4294967247 + 48 is 2^32 - 1, one less than the end that FAILURES shows refused.
       a.tiles[1].segments[0].address = U32_MAX - 48;
       a.tiles[1].segments[0].memory_size = 48;
     }},
    {"4: file bytes ending at the blob's end",
     [](Application& a) { a.tiles[0].segments[1].blob_offset = 56; }},
    {"4: file bytes filling the whole extent",
     [](Application& a) { a.tiles[0].segments[1].memory_size = 8; }},
    {"5: extents that only touch", [](Application& a) { a.tiles[0].segments[1].address = 528; }},
    {"5: an empty extent inside another",
     [](Application& a) { a.tiles[0].segments.push_back(segment(516, 0, 0, 0)); }},
    {"5: two tiles on the same addresses",
     [](Application& a) { a.tiles[1].segments[0].address = 512; }},
    {"7 and 8: largest slice size that fits",
     [](Application& a) {
       // From address 0 the size 4294967295 is the largest that meets both limits: one more would
       // not fit in 32 bits and would also end at 2^32.
       a.inputs[0].slices[0].tile_address = 0;
       a.inputs[0].slices[0].size = U32_MAX;
     }},
    {"8: slice ending just below 2^32",
     [](Application& a) {
       a.inputs[0].slices[0].tile_address = U32_MAX - 256;
       a.inputs[0].slices[0].size = 256;
     }},
    {"12: command offset on the page's last byte",
     [](Application& a) { a.host_exchange.command_offset = 63; }},
    {"12: no command location needed without calls",
     [](Application& a) {
       // Page 9 does not exist, yet the command location is not checked once there are no calls.
       a.host_exchange.calls.clear();
       a.host_exchange.command_page = 9;
     }},
    {"14: legacy inputs", [](Application& a) { a.host_exchange.calls[0].input_batch_ends = {}; }},
    {"14: empty batches",
     [](Application& a) {
       // A repeated end makes an empty batch, and so does a leading 0: the five batches hold 0, 2,
       // 0, 3 and 0 slices.
       a.host_exchange.calls[0].input_batch_ends = {0, 2, 2, 5, 5};
     }},
    {"15: one output batch",
     [](Application& a) { a.host_exchange.calls[0].output_batch_ends = {1}; }},
    {"17: slice on the page's last bytes",
     [](Application& a) { a.host_exchange.calls[0].inputs[0].page_offset = 90; }},
    {"unchecked fields",
     [](Application& a) {
       // `validate` accepts an empty compiler version, a repeated entry point, a dtype that names
       // no type, an empty shape beside a slice of 24 bytes, and a blob digest reset to its
       // default.
       a.compiler_version.clear();
       a.entry_points.push_back(a.entry_points[0]);
       a.inputs[0].dtype = "no such type";
       a.inputs[0].shape = {};
       a.blobs[0].digest = {};
     }},
    {"no tiles and no bindings",
     [](Application& a) {
       // The bindings go with the tiles, since a slice left behind would name a tile without an
       // image and break check 9.
       a.tiles.clear();
       a.inputs.clear();
       a.outputs.clear();
       a.weights.clear();
     }},
};

TEST(Validate, PassesAtEachBound) {
  for (const auto& c : BOUNDARIES) {
    SCOPED_TRACE(c.name);
    Application app = sample_application();
    c.mutate(app);
    EXPECT_EQ(invalid_text(app.validate()), "<passed>");
  }
  EXPECT_THAT(Application().validate(), HoldsValue());
}

// The rows are positions in FAILURES and stand for checks 1, 3, 6, 10, 12, 13, 14, 16 and 17. A
// row added to or removed from that table shifts the positions after it, so this list has to
// follow. The first pass applies nine mutations and expects the message of check 1; the last
// applies row 27 alone.
TEST(Validate, ReportsTheFirstFailingCheckOnly) {
  // Mutations in the order of the checks they break; with all of them applied
  // from some row on, that row's failure is the one reported.
  const std::size_t rows[] = {0, 2, 11, 15, 17, 19, 21, 25, 27};
  for (std::size_t first = 0; first < std::size(rows); ++first) {
    SCOPED_TRACE(FAILURES[rows[first]].name);
    Application app = sample_application();
    // Starting at first leaves the earlier mutations out, so they cannot hide the expected failure
    // or alter its text: row 19 clears the name of the call, which the messages of the rows after
    // it print as "fetch".
    for (std::size_t later = first; later < std::size(rows); ++later) {
      FAILURES[rows[later]].mutate(app);
    }
    EXPECT_EQ(invalid_text(app.validate()), FAILURES[rows[first]].text);
  }
}

// Each record runs through all of its checks before the next record starts:
// a fault in an earlier record is reported even where a later record breaks
// a check that comes earlier in the list.
// clang-format off
const Case RECORD_ORDER[] = {
    {"overlap of one tile before a repeated tile after it",
     [](Application& a) {
       a.tiles[0].segments = {segment(256, 256, 0, 0), segment(496, 272, 0, 0)};
       // The copy repeats physical tile 7 and breaks check 2, but it comes after tile 3, whose
       // check 5 is reported.
       a.tiles.push_back(a.tiles[1]);
     },
     "tile 3 has overlapping segments with extents 256..512 and 496..768"},
    {"overlap of one tile before a missing blob of the next",
     [](Application& a) {
       a.tiles[0].segments = {segment(256, 256, 0, 0), segment(496, 272, 0, 0)};
       // A pass of check 4 over all tiles before check 5 would report this blob first.
       a.tiles[1].segments[0].blob = 99;
     },
     "tile 3 has overlapping segments with extents 256..512 and 496..768"},
    {"slice tile of one binding before a repeated name after it",
     [](Application& a) {
       // Inputs come ahead of weights, so check 9 on this slice is reached before check 6 on the
       // repeated name.
       a.inputs[0].slices[0].tile = 99;
       a.weights[0].name = "image";
     },
     "region slice 0 of binding \"image\" lies on tile 99, which has no tile image"},
    {"slice of one call before an unnamed call after it",
     [](Application& a) {
       // At size 99 the output slice ending at 100 no longer fits, while the inputs end at 50 and
       // do. That is check 17 of the first call, reported ahead of check 13 of the second.
       a.host_exchange.pages[1].size = 99;
       a.host_exchange.calls.push_back(a.host_exchange.calls[0]);
       a.host_exchange.calls[1].name.clear();
     },
     "output slice 0 of host call \"fetch\" at page offset 96 with size 4 ends beyond the size 99 "
     "of page 2"},
    {"page bound of one slice before the page of a later slice",
     [](Application& a) {
       // 95 + 10 is 105, past the 100 bytes of the page. Input 0 finishes check 17 before input 3
       // gets to check 16.
       a.host_exchange.calls[0].inputs[0].page_offset = 95;
       a.host_exchange.calls[0].inputs[3].page = 9;
     },
     "input slice 0 of host call \"fetch\" at page offset 95 with size 10 ends beyond the size 100 "
     "of page 2"},
};
// clang-format on

TEST(Validate, FinishesOneRecordBeforeTheNext) { expect_failures(RECORD_ORDER); }

TEST(ValidateHostBatchEnds, ChecksOneSide) {
  // The call has no slices: the ends and the count are handed to the function directly, and the
  // expected messages take just the name from the call.
  const HostCall call{.name = "step",
                      .command = 0,
                      .phases = 0,
                      .inputs = {},
                      .outputs = {},
                      .invocations = 1,
                      .input_batch_ends = {},
                      .output_batch_ends = {}};
  struct BatchCase {
    // An empty list passes even with 5 slices, while a list with ends has to reach the slice count
    // exactly.
    std::vector<std::uint32_t> ends;
    // Given as a plain number, so the last row can claim U32_MAX slices without creating them.
    std::size_t slice_count;
    std::string_view text;
  };
  // clang-format off
  const BatchCase cases[] = {
      {{}, 5, "<passed>"},
      {{}, 0, "<passed>"},
      {{2, 5}, 5, "<passed>"},
      {{5}, 5, "<passed>"},
      {{0}, 0, "<passed>"},
      {{2, 4}, 5, "host call \"step\" has outputs batch ends that cover 4 of its 5 slices"},
      {{3, 2, 5}, 5, "host call \"step\" has outputs batch end 2 below the previous end 3"},
      {{2, 6}, 5, "host call \"step\" has outputs batch end 6 beyond its slice count 5"},
      {{1}, 0, "host call \"step\" has outputs batch end 1 beyond its slice count 0"},
      {{U32_MAX}, U32_MAX, "<passed>"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The rows have no name, so the printed ends identify a failing one.
    SCOPED_TRACE(::testing::PrintToString(c.ends));
    EXPECT_EQ(
        invalid_text(validate_host_batch_ends(call, OUTPUTS_DIRECTION, c.ends, c.slice_count)),
        c.text);
  }
}

}  // namespace
}  // namespace qel_package
