/*
 * Checks how the slices of a host call are grouped into batches, and how it is decided whether two
 * slices of one call share page storage. The overlap decision has a public entry and two internal
 * searches, one pairwise and one sorted. Written cases pin the rules through expect_reuse; random
 * calls then compare all three with a plain reference. The generator is seeded, and a mismatch
 * prints the seed and round.
 */
#include <qel_driver/host_transfer.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel_test_support.hpp>

#include "detail/slice_overlap.hpp"

namespace {

using namespace qel_driver;
using qel_package::HostCall;
using qel_package::HostSlice;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t size) {
  return HostSlice{.page = page, .page_offset = page_offset, .file_offset = 0, .size = size};
}

HostCall call_with(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs) {
  return HostCall{.name = "graph",
                  .command = 0,
                  .phases = 0,
                  .inputs = std::move(inputs),
                  .outputs = std::move(outputs),
                  .invocations = 1,
                  .input_batch_ends = {},
                  .output_batch_ends = {}};
}

TEST(HostBatchRanges, ParallelAndLegacySides) {
  struct Case {
    std::string_view name;
    std::vector<std::uint32_t> ends;
    std::size_t slices;
    std::vector<IndexRange> ranges;
  };
  // clang-format off
  const Case cases[] = {
      {"parallel", {2, 5}, 5, {{0, 2}, {2, 5}}},
      {"legacy", {}, 3, {{0, 1}, {1, 2}, {2, 3}}},
      {"legacy without slices", {}, 0, {}},
      {"slice count ignored with ends", {3}, 10, {{0, 3}}},
      {"empty first batch", {0}, 4, {{0, 0}}},
      {"decreasing ends kept as they are", {4, 2}, 4, {{0, 4}, {4, 2}}},
      {"repeated end", {2, 2, 3}, 3, {{0, 2}, {2, 2}, {2, 3}}},
      {"largest end", {0xFFFFFFFF}, 0, {{0, 0xFFFFFFFF}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each range starts at the previous end, or at 0, and stops at its own end: {2, 5} gives 0..2
    // and 2..5. An empty list gives one range per slice instead. Ends are not checked for order or
    // against the slice count, so {4, 2} gives 0..4 and then 4..2.
    EXPECT_EQ(host_batch_ranges(c.ends, c.slices), c.ranges);
  }
}

TEST(HostBatchRangesDeathTest, StopsWhenTheRangesCannotBeHeld) {
  // A slice count no vector can hold is a caller's mistake: the program
  // stops with a message instead of throwing out of the library.
  EXPECT_DEATH((void)host_batch_ranges({}, std::numeric_limits<std::size_t>::max()),
               "qel_driver: out of memory for transfer batches");
}

TEST(IndexRange, Renders) {
  EXPECT_EQ((IndexRange{0, 2}).debug(), "0..2");
  EXPECT_EQ((IndexRange{4, 2}).debug(), "4..2");
  // GoogleTest prints a container element by element, so this shows that its printer uses the same
  // text as debug().
  EXPECT_EQ(::testing::PrintToString(std::vector<IndexRange>{{0, 1}, {1, 2}}), "{ 0..1, 1..2 }");
}

// Every search the call can take: the public entry, and both internal
// methods whatever the slice count.
void expect_reuse(const HostCall& call, bool expected) {
  EXPECT_EQ(host_call_reuses_storage(call), expected);
  EXPECT_EQ(detail::slices_overlap_pairwise(call.inputs, call.outputs), expected) << "pairwise";
  EXPECT_EQ(detail::slices_overlap_sorted(call.inputs, call.outputs), expected) << "sorted";
}

TEST(HostCallReusesStorage, DecidesOverlapOnOnePage) {
  struct Case {
    std::string_view name;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    bool reuses;
  };
  // clang-format off
  const Case cases[] = {
      {"no slices", {}, {}, false},
      {"one slice", {slice(1, 0, 4096)}, {}, false},
      {"different pages", {slice(1, 0, 4096), slice(2, 0, 4096)}, {slice(1, 4096, 4)}, false},
      {"same page, same bytes", {slice(1, 0, 4096), slice(1, 0, 4096)}, {slice(1, 4096, 4)}, true},
      {"touching extents", {slice(1, 0, 4096), slice(1, 4096, 4)}, {}, false},
      {"last byte shared", {slice(1, 0, 4096), slice(1, 4095, 1)}, {}, true},
      {"later slice covers an earlier one", {slice(1, 10, 2), slice(1, 0, 100)}, {}, true},
      {"input and output", {slice(3, 0, 8)}, {slice(3, 7, 8)}, true},
      {"two outputs", {slice(3, 0, 8)}, {slice(4, 0, 8), slice(4, 4, 1)}, true},
      {"zero size strictly inside", {slice(1, 0, 16), slice(1, 8, 0)}, {}, true},
      {"zero size before the extent", {slice(1, 8, 0), slice(1, 0, 16)}, {}, true},
      {"zero size at the start", {slice(1, 0, 16), slice(1, 0, 0)}, {}, false},
      {"zero size at the end", {slice(1, 0, 16)}, {slice(1, 16, 0)}, false},
      {"two zero sizes at one offset", {slice(1, 8, 0), slice(1, 8, 0)}, {}, false},
      {"saturating end", {slice(1, MAX - 10, 100), slice(1, MAX - 1, 1)}, {}, true},
      {"saturated extents touch at the top", {slice(1, MAX - 10, 100), slice(1, MAX, 1)}, {}, false},
      {"whole page range", {slice(1, 0, MAX), slice(1, MAX - 1, 5)}, {}, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An extent runs from page_offset up to, but not including, its end, which saturates at MAX.
    // So 4 bytes at 4096 only touch 4096 bytes at 0, while 1 byte at 4095 overlaps them. A
    // zero-size slice overlaps strictly inside another extent but not at its edges: at 8 in 0..16
    // both 8 < 16 and 0 < 8 hold, at 0 the test 0 < 0 fails.
    expect_reuse(call_with(c.inputs, c.outputs), c.reuses);
  }
}

TEST(HostCallReusesStorage, PageChangeOfOneInputMakesReuse) {
  HostCall call = call_with({slice(1, 0, 4096), slice(2, 0, 4096)}, {slice(1, 4096, 4)});
  EXPECT_FALSE(host_call_reuses_storage(call));
  // Puts the second input on exactly the bytes of the first; nothing else in the call changes.
  call.inputs[1].page = 1;
  EXPECT_TRUE(host_call_reuses_storage(call));
}

TEST(HostCallReusesStorage, OnlySlicesCount) {
  HostCall call = call_with({slice(1, 0, 8)}, {slice(1, 8, 8)});
  // The extents 0..8 and 8..16 only touch. None of the values set here may change that answer, not
  // even an output batch end of 5 for a single output.
  call.inputs[0].file_offset = 8;
  call.outputs[0].file_offset = 0;
  call.input_batch_ends = {1};
  call.output_batch_ends = {5};
  call.command = 7;
  call.invocations = 0;
  EXPECT_FALSE(host_call_reuses_storage(call));
}

// The decision written plainly: every pair of slices, with the extent end
// saturating at 2^64 - 1.
bool reference_reuse(const HostCall& call) {
  std::vector<HostSlice> all = call.inputs;
  all.insert(all.end(), call.outputs.begin(), call.outputs.end());
  const auto end_of = [](const HostSlice& s) {
    // For offset MAX - 10 and size 100 the sum wraps to 89, below the offset, so the end becomes
    // MAX.
    const std::uint64_t sum = s.page_offset + s.size;  // wraps on overflow
    return sum < s.page_offset ? MAX : sum;
  };
  // Inputs and outputs are joined first, so pairs within one side count as well as pairs across
  // both. With i < j each pair is looked at once and no slice is compared with itself.
  for (std::size_t j = 0; j < all.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (all[i].page == all[j].page && all[j].page_offset < end_of(all[i]) &&
          all[i].page_offset < end_of(all[j])) {
        return true;
      }
    }
  }
  return false;
}

// Draws two shapes of call from one generator. Each draw moves the generator on, so an added or
// reordered draw changes the calls that follow it.
class RandomCalls {
 public:
  explicit RandomCalls(std::uint64_t seed) : rng_(seed) {}

  // Few pages and offsets: most calls overlap somewhere, often only through
  // zero-size slices or saturated ends.
  HostCall dense() {
    std::vector<HostSlice> slices(below(13));
    for (auto& s : slices) {
      const bool high = below(4) == 0;
      // About one slice in four starts within the top 24 offsets, where even small sizes can
      // saturate.
      const std::uint64_t offset = high ? MAX - below(24) : below(24);
      // Zero is listed twice, which doubles its chance. A size of MAX reaches the top of the range
      // from any offset.
      const std::uint64_t sizes[] = {0, 0, 1, 2, 3, 5, 8, 30, MAX};
      s = slice(static_cast<std::uint32_t>(below(3)), offset, sizes[below(std::size(sizes))]);
    }
    return split(std::move(slices));
  }

  // Extents laid end to end with zero-size slices at their boundaries, some
  // reaching the top of the offset range; none overlap until one slice is
  // nudged by a byte.
  HostCall tiled() {
    std::vector<HostSlice> slices;
    const std::size_t pages = 1 + below(3);
    const std::size_t per_page = below(40);
    for (std::size_t p = 0; p < pages; ++p) {
      const auto page = static_cast<std::uint32_t>(p * 7);
      // The high start leaves enough room: at most 39 slices of at most 6 bytes advance the cursor
      // by 234, less than 400, so it cannot wrap.
      std::uint64_t cursor = below(2) == 0 ? below(50) : MAX - 400 - below(50);
      for (std::size_t i = 0; i < per_page; ++i) {
        const std::uint64_t size = below(3) == 0 ? 0 : 1 + below(6);
        slices.push_back(slice(page, cursor, size));
        cursor += size;
      }
      if (below(2) == 0) slices.push_back(slice(page, cursor, MAX));    // saturates at the top
      // A slice at MAX starts where saturated extents end, so it overlaps none of them, whatever
      // its size.
      if (below(2) == 0) slices.push_back(slice(page, MAX, below(5)));  // empty at the top
    }
    if (!slices.empty() && below(2) == 0) {
      HostSlice& s = slices[below(slices.size())];
      // The offset changes stop at 0 and MAX so that they cannot wrap. A nudge need not cause an
      // overlap, for instance when the last extent of a page grows, so the reference decides the
      // answer.
      switch (below(3)) {
        case 0: s.size += 1; break;
        case 1: s.page_offset -= s.page_offset > 0 ? 1 : 0; break;
        default: s.page_offset += s.page_offset < MAX ? 1 : 0; break;
      }
    }
    // Takes away the ascending order in which the slices were built, so a search that relied on
    // sorted input would fail.
    std::shuffle(slices.begin(), slices.end(), rng_);
    return split(std::move(slices));
  }

 private:
  // Gives a value from 0 to bound - 1. `bound` must not be 0, since bound - 1 would wrap; that is
  // why tiled checks for empty slices before it picks one.
  std::uint64_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(rng_);
  }

  HostCall split(std::vector<HostSlice> slices) {
    // The cut may fall at either end, so calls with no inputs or no outputs occur too. The outputs
    // are copied before the resize drops them from `slices`.
    const auto at = static_cast<std::ptrdiff_t>(below(slices.size() + 1));
    std::vector<HostSlice> outputs(slices.begin() + at, slices.end());
    slices.resize(static_cast<std::size_t>(at));
    return call_with(std::move(slices), std::move(outputs));
  }

  std::mt19937_64 rng_;
};

TEST(HostCallReusesStorage, BothSearchesAgreeWithTheReference) {
  constexpr std::uint64_t SEED = 20240611;
  RandomCalls random(SEED);
  std::size_t reused = 0;
  std::size_t above_limit = 0;
  for (int round = 0; round < 4000; ++round) {
    const HostCall call = round % 2 == 0 ? random.dense() : random.tiled();
    const bool expected = reference_reuse(call);
    reused += expected;
    // A dense call has at most 12 slices and a tiled one up to 3 * (39 + 2) = 123, so the larger
    // calls come from the tiled shape.
    above_limit += call.inputs.size() + call.outputs.size() > detail::PAIRWISE_OVERLAP_LIMIT;
    const bool pairwise = detail::slices_overlap_pairwise(call.inputs, call.outputs);
    const bool sorted = detail::slices_overlap_sorted(call.inputs, call.outputs);
    const bool chosen = host_call_reuses_storage(call);
    // The first mismatch ends the test, so one broken rule does not print thousands of failures.
    if (pairwise != expected || sorted != expected || chosen != expected) {
      ADD_FAILURE() << "seed " << SEED << ", round " << round << ": reference " << expected
                    << ", pairwise " << pairwise << ", sorted " << sorted << ", chosen " << chosen
                    << "\ninputs " << call.inputs.size() << ", outputs " << call.outputs.size();
      return;
    }
  }
  // Both answers and both paths of the public entry must have been exercised.
  EXPECT_GT(reused, 1000u);
  EXPECT_GT(4000u - reused, 1000u);
  EXPECT_GT(above_limit, 300u);
}

}  // namespace
