// The consistency checks of an application.
//
// `Application::validate` runs the checks in a fixed order and reports the
// first failure only. Every sum is computed with overflow detection; a sum
// that leaves its width counts as out of range.
//
// An application of millions of records does not fit in the caches, so the
// checks read each list front to back once, and ask for the heap data of
// the records a few places ahead. A check that only needs to know about
// repeats collects compact keys as the list is read and finds the first
// repeat afterwards: 32-bit ids in a table indexed by id (or, when they are
// spread wide, sorted), binding names as a 32-bit hash beside the position,
// sorted. Where a record fails another check first, the repeats among the
// records read so far decide which failure comes first, so the order of
// reports is that of checking each record completely before the next.
// The one hash set (the names of a few bindings) is only looked up and
// inserted into, never iterated, so its random seed never shows.

#include <qel_package/validate.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include <qel_internal/try.hpp>
#include <qel_package/stopping_allocator.hpp>
#include <qel_text/quote.hpp>

#include "core/detail/segment_check.hpp"
#include "detail/invalid.hpp"

namespace qel_package {

using Result = std::expected<void, PackageError>;

namespace detail {

std::expected<std::uint32_t, PackageError> check_segment(const TileImage& tile,
                                                         const Segment& segment, BlobSizes blobs) {
  std::uint32_t end = 0;
  if (__builtin_add_overflow(segment.address, segment.memory_size, &end)) {
    return invalid(
        "segment at address {} of tile {} with memory size {} ends beyond the 32-bit tile "
        "address space",
        segment.address, tile.physical_tile, segment.memory_size);
  }
  if (segment.blob >= blobs.size()) {
    return invalid(
        "segment at address {} of tile {} names blob {}, but the application has {} blobs",
        segment.address, tile.physical_tile, segment.blob, blobs.size());
  }
  const std::uint64_t blob_size = blobs[segment.blob];
  std::uint64_t file_end = 0;
  if (__builtin_add_overflow(segment.blob_offset, segment.file_size, &file_end) ||
      file_end > blob_size) {
    return invalid(
        "segment at address {} of tile {} takes {} bytes from offset {} of blob {}, which holds "
        "only {} bytes",
        segment.address, tile.physical_tile, segment.file_size, segment.blob_offset, segment.blob,
        blob_size);
  }
  if (segment.file_size > segment.memory_size) {
    return invalid("segment at address {} of tile {} has file size {} beyond its memory size {}",
                   segment.address, tile.physical_tile, segment.file_size, segment.memory_size);
  }
  return end;
}

}  // namespace detail

namespace {

using detail::invalid;

// The working sets of the checks grow with the application; their allocator
// stops the program when memory runs out (see qel_package/stopping_allocator.hpp).
template <class T>
using WorkingVector = std::vector<T, StoppingAllocator<T>>;
using WorkingSet =
    absl::flat_hash_set<std::string_view, absl::Hash<std::string_view>,
                        std::equal_to<std::string_view>, StoppingAllocator<std::string_view>>;
using Extent = std::pair<std::uint32_t, std::uint32_t>;  // start, end of a segment's extent

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// ---- reading ahead ----------------------------------------------------------

// The loops ask for the record twice this many places ahead and for the heap
// data of the record this many places ahead, so that their misses overlap
// with the checks of the records between.
constexpr std::size_t PREFETCH_AHEAD = 32;

// The requests fetch into the second-level cache only: a request for the
// first level holds one of its few fill buffers until the line arrives, and
// the loop then stalls on them. The helpers are always inlined: g++ drops a
// call to a function that only prefetches, as one without effects.
constexpr int TO_SECOND_LEVEL = 1;  // __builtin_prefetch locality: prefetcht2

constexpr std::uintptr_t CACHE_LINE = 64;

// Asks for the cache lines of `records[at]`, if there is such a record.
template <class T>
[[gnu::always_inline]] inline void prefetch_record(const std::vector<T>& records, std::size_t at) {
  if (at >= records.size()) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(&records[at]);
  for (std::uintptr_t line = begin & ~(CACHE_LINE - 1); line < begin + sizeof(T);
       line += CACHE_LINE) {
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, TO_SECOND_LEVEL);
  }
}

// Asks for the first cache line of the elements of `list`, if it has any.
template <class T>
[[gnu::always_inline]] inline void prefetch_elements(const std::vector<T>& list) {
  if (!list.empty()) __builtin_prefetch(list.data(), 0, TO_SECOND_LEVEL);
}

// ---- repeated ids -----------------------------------------------------------

// The 32-bit ids of one list (tile numbers, page indices, register offsets)
// by position: finds the first repeated id and the position of an id. Ids
// that span at most a few times their count (the usual case) go in a table
// indexed by id; others are sorted with their positions and searched.
class IdIndex {
 public:
  // Indexes `ids`, the ids of a list in list order; returns the position of
  // the first id that an earlier one repeats, or NONE. Look-ups are meant
  // for lists without repeats.
  std::size_t build(std::span<const std::uint32_t> ids) {
    dense_ = true;
    slots_.clear();
    sorted_.clear();
    if (ids.empty()) return NONE;
    const auto [low, high] = std::ranges::minmax(ids);
    const std::uint64_t span = std::uint64_t{high} - low + 1;
    dense_ = ids.size() < std::numeric_limits<std::uint32_t>::max() &&
             span <= DENSE_SPAN_PER_ID * ids.size() + DENSE_SPAN_SLACK;
    if (dense_) {
      base_ = low;
      slots_.assign(static_cast<std::size_t>(span), 0);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        std::uint32_t& slot = slots_[ids[i] - base_];
        if (slot != 0) return i;
        slot = static_cast<std::uint32_t>(i + 1);
      }
      return NONE;
    }
    sorted_.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) sorted_.emplace_back(ids[i], i);
    std::ranges::sort(sorted_);
    // Sorted by id and then position, the second entry of each run of one id
    // is that id's first repeat.
    std::size_t first = NONE;
    for (std::size_t k = 1; k < sorted_.size(); ++k) {
      if (sorted_[k].first == sorted_[k - 1].first) first = std::min(first, sorted_[k].second);
    }
    return first;
  }

  // The position of `id` in the list, or NONE.
  [[nodiscard]] std::size_t find(std::uint32_t id) const {
    if (dense_) {
      if (id < base_ || id - base_ >= slots_.size()) return NONE;
      const std::uint32_t slot = slots_[id - base_];
      return slot == 0 ? NONE : slot - 1;
    }
    const auto at = std::ranges::lower_bound(sorted_, id, {}, &Entry::first);
    return at != sorted_.end() && at->first == id ? at->second : NONE;
  }

  [[nodiscard]] bool contains(std::uint32_t id) const { return find(id) != NONE; }

 private:
  // The table spans at most this many slots per id plus the slack: at most
  // 16 bytes per id, beside the list itself.
  static constexpr std::uint64_t DENSE_SPAN_PER_ID = 4;
  static constexpr std::uint64_t DENSE_SPAN_SLACK = 64;

  using Entry = std::pair<std::uint32_t, std::size_t>;  // id, position
  bool dense_ = true;
  std::uint32_t base_ = 0;              // the lowest id
  WorkingVector<std::uint32_t> slots_;  // by id - base_: position + 1, or 0
  WorkingVector<Entry> sorted_;
};

// The ids of `records`, in order.
template <class T, class Id>
WorkingVector<std::uint32_t> ids_of(const std::vector<T>& records, Id id) {
  WorkingVector<std::uint32_t> ids;
  ids.reserve(records.size());
  for (const T& record : records) ids.push_back(id(record));
  return ids;
}

// ---- repeated names ---------------------------------------------------------

// The bindings of the three lists, inputs, outputs and weights, as one
// sequence: position p is the p-th binding counting through them in turn.
class BindingSequence {
 public:
  struct Entry {
    std::string_view kind;
    const std::vector<Binding>* list;
  };

  BindingSequence(const std::vector<Binding>& inputs, const std::vector<Binding>& outputs,
                  const std::vector<Binding>& weights)
      : lists_{{{"input", &inputs}, {"output", &outputs}, {"weight", &weights}}} {}

  [[nodiscard]] const std::array<Entry, 3>& lists() const { return lists_; }
  [[nodiscard]] std::size_t size() const {
    return lists_[0].list->size() + lists_[1].list->size() + lists_[2].list->size();
  }
  // The kind and the binding at `position`, which is below `size()`.
  [[nodiscard]] std::pair<std::string_view, const Binding&> at(std::size_t position) const {
    for (std::size_t k = 0; k + 1 < lists_.size(); ++k) {
      const std::vector<Binding>& list = *lists_[k].list;
      if (position < list.size()) return {lists_[k].kind, list[position]};
      position -= list.size();
    }
    return {lists_.back().kind, (*lists_.back().list)[position]};
  }

 private:
  std::array<Entry, 3> lists_;
};

// Sorts `keys` by their upper 32 bits, keeping the order of keys that share
// them: three counting passes of 11 bits each, least significant first; a
// pass in which every key has the same digit is skipped.
void sort_by_upper_half(WorkingVector<std::uint64_t>& keys) {
  if (keys.size() < 2) return;
  constexpr std::size_t PASSES = 3;
  constexpr std::size_t DIGIT_BITS = 11;
  constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
  const auto digit = [](std::uint64_t key, std::size_t pass) {
    return static_cast<std::size_t>(key >> (32 + DIGIT_BITS * pass)) & (BUCKETS - 1);
  };
  std::array<std::array<std::size_t, BUCKETS>, PASSES> counts{};
  for (const std::uint64_t key : keys) {
    for (std::size_t pass = 0; pass < PASSES; ++pass) ++counts[pass][digit(key, pass)];
  }
  WorkingVector<std::uint64_t> sorted(keys.size());
  for (std::size_t pass = 0; pass < PASSES; ++pass) {
    std::array<std::size_t, BUCKETS>& count = counts[pass];
    if (count[digit(keys.front(), pass)] == keys.size()) continue;
    std::size_t next = 0;
    for (std::size_t& bucket : count) next += std::exchange(bucket, next);
    for (const std::uint64_t key : keys) sorted[count[digit(key, pass)]++] = key;
    keys.swap(sorted);
  }
}

// A 32-bit hash of a name, for grouping: equal names get equal hashes, and
// names that merely share one are told apart by comparing them.
std::uint32_t name_hash(std::string_view name) {
  constexpr std::uint64_t MULTIPLIER = 0x9e3779b97f4a7c15;
  std::uint64_t hash = name.size() * MULTIPLIER;
  const auto mix = [&hash](std::uint64_t word) {
    hash = (hash ^ word) * MULTIPLIER;
    hash ^= hash >> 32;
  };
  std::size_t at = 0;
  for (; at + 8 <= name.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, name.data() + at, 8);
    mix(word);
  }
  if (at < name.size()) {
    std::uint64_t word = 0;
    for (std::size_t k = at; k < name.size(); ++k) {
      word |= std::uint64_t{static_cast<unsigned char>(name[k])} << (8 * (k - at));
    }
    mix(word);
  }
  return static_cast<std::uint32_t>((hash * MULTIPLIER) >> 32);
}

// Check 6 over a binding sequence, fed one name at a time in order: finds
// the first binding whose name an earlier binding has. A short sequence
// goes through a hash set, which reports a repeat as it is added; a long one
// (whose set would not stay in the caches) collects compact keys, a 32-bit
// hash of each name above its position, and sorts them when asked.
class NameRepeats {
 public:
  explicit NameRepeats(const BindingSequence& bindings)
      : bindings_(bindings),
        sorted_(bindings.size() >= SORTED_MIN &&
                bindings.size() <= std::numeric_limits<std::uint32_t>::max()) {
    if (sorted_) {
      keys_.reserve(bindings.size());
    } else {
      names_.reserve(bindings.size());
    }
  }

  // Adds the name of the next binding; true when a short sequence already
  // has it.
  bool add(std::string_view name) {
    if (!sorted_) return !names_.insert(name).second;
    keys_.push_back(std::uint64_t{name_hash(name)} << 32 | keys_.size());
    return false;
  }

  // The position of the first repeat among the names added so far that
  // `add` has not reported, or NONE.
  std::size_t first_repeat() {
    if (!sorted_) return NONE;
    sort_by_upper_half(keys_);
    std::size_t first = NONE;
    // Within a run of one hash (in position order), sort the positions by
    // name: in each group of one name the second position is its first repeat.
    WorkingVector<std::size_t> run;
    for (std::size_t begin = 0; begin < keys_.size();) {
      std::size_t end = begin + 1;
      while (end < keys_.size() && keys_[end] >> 32 == keys_[begin] >> 32) ++end;
      if (end - begin > 1) {
        run.clear();
        for (std::size_t k = begin; k < end; ++k) run.push_back(keys_[k] & 0xffffffff);
        std::ranges::stable_sort(run, {}, [this](std::size_t p) { return name(p); });
        for (std::size_t k = 1; k < run.size(); ++k) {
          if (name(run[k]) == name(run[k - 1])) first = std::min(first, run[k]);
        }
      }
      begin = end;
    }
    return first;
  }

 private:
  // Sequences shorter than this go through the hash set: a sort does not pay
  // for itself there.
  static constexpr std::size_t SORTED_MIN = 512;

  std::string_view name(std::size_t position) const { return bindings_.at(position).second.name; }

  const BindingSequence& bindings_;
  bool sorted_;
  WorkingSet names_;
  WorkingVector<std::uint64_t> keys_;
};

// ---- the checks -------------------------------------------------------------

// Check 1: no two configuration writes share a register offset.
Result check_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  IdIndex offsets;
  const std::size_t repeat =
      offsets.build(ids_of(writes, [](const DeviceConfigWrite& write) { return write.offset; }));
  if (repeat != NONE) {
    return invalid("device configuration write {} repeats register offset {}", repeat,
                   writes[repeat].offset);
  }
  return {};
}

// Checks 3 to 5 for one tile: loadable segments and segment extents that do
// not overlap.
Result check_tile(const TileImage& tile, detail::BlobSizes blobs, WorkingVector<Extent>& ranges) {
  ranges.clear();
  for (const Segment& segment : tile.segments) {
    const auto end = detail::check_segment(tile, segment, blobs);
    if (!end) return std::unexpected(end.error());
    // An empty extent occupies no tile memory and cannot overlap anything.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  if (!std::ranges::is_sorted(ranges)) std::ranges::sort(ranges);
  // Sorted by start, some two extents overlap exactly when two neighbours do;
  // extents that only touch do not overlap.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [first_start, first_end] = ranges[i - 1];
    const auto& [second_start, second_end] = ranges[i];
    if (second_start < first_end) {
      return invalid("tile {} has overlapping segments with extents {}..{} and {}..{}",
                     tile.physical_tile, first_start, first_end, second_start, second_end);
    }
  }
  return {};
}

// Checks 2 to 5 over all tiles; after they pass, `tile_ids` indexes every
// physical tile number, the tiles that region slices may name.
Result check_tiles(const std::vector<TileImage>& tiles, detail::BlobSizes blobs,
                   IdIndex& tile_ids) {
  const auto repeated = [&](std::size_t position) {
    return invalid("physical tile {} has more than one tile image", tiles[position].physical_tile);
  };
  WorkingVector<std::uint32_t> ids;
  ids.reserve(tiles.size());
  WorkingVector<Extent> ranges;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    prefetch_record(tiles, i + 2 * PREFETCH_AHEAD);
    if (i + PREFETCH_AHEAD < tiles.size()) prefetch_elements(tiles[i + PREFETCH_AHEAD].segments);
    ids.push_back(tiles[i].physical_tile);
    if (auto ok = check_tile(tiles[i], blobs, ranges); !ok) {
      // A repeated number up to this tile is met first.
      if (const std::size_t repeat = tile_ids.build(ids); repeat != NONE) return repeated(repeat);
      return ok;
    }
  }
  if (const std::size_t repeat = tile_ids.build(ids); repeat != NONE) return repeated(repeat);
  return {};
}

// Checks 7 to 9 for one binding.
Result check_binding(const Binding& binding, const IdIndex& tile_ids) {
  for (std::size_t i = 0; i < binding.slices.size(); ++i) {
    const RegionSlice& slice = binding.slices[i];
    if (slice.size > std::numeric_limits<std::uint32_t>::max()) {
      return invalid("region slice {} of binding {} has size {}, which does not fit in 32 bits", i,
                     qel_text::quoted(binding.name), slice.size);
    }
    std::uint32_t end = 0;
    if (__builtin_add_overflow(slice.tile_address, static_cast<std::uint32_t>(slice.size), &end)) {
      return invalid(
          "region slice {} of binding {} at tile address {} with size {} ends beyond the 32-bit "
          "tile address space",
          i, qel_text::quoted(binding.name), slice.tile_address, slice.size);
    }
    if (!tile_ids.contains(slice.tile)) {
      return invalid("region slice {} of binding {} lies on tile {}, which has no tile image", i,
                     qel_text::quoted(binding.name), slice.tile);
    }
  }
  return {};
}

// Checks 6 to 9 over the bindings in sequence.
Result check_bindings(const BindingSequence& bindings, const IdIndex& tile_ids) {
  const auto repeated = [&](std::size_t position) {
    const auto [kind, binding] = bindings.at(position);
    return invalid("{} binding {} repeats the name of an earlier binding", kind,
                   qel_text::quoted(binding.name));
  };
  NameRepeats names(bindings);
  std::size_t position = 0;
  for (const auto& [kind, list] : bindings.lists()) {
    for (std::size_t i = 0; i < list->size(); ++i, ++position) {
      prefetch_record(*list, i + 2 * PREFETCH_AHEAD);
      if (i + PREFETCH_AHEAD < list->size()) prefetch_elements((*list)[i + PREFETCH_AHEAD].slices);
      const Binding& binding = (*list)[i];
      if (names.add(binding.name)) return repeated(position);
      if (auto ok = check_binding(binding, tile_ids); !ok) {
        // A repeated name up to this binding is met first.
        if (const std::size_t repeat = names.first_repeat(); repeat != NONE)
          return repeated(repeat);
        return ok;
      }
    }
  }
  if (const std::size_t repeat = names.first_repeat(); repeat != NONE) return repeated(repeat);
  return {};
}

// Checks 16 and 17 for the slices of one side of a call.
Result check_host_slices(const HostCall& call, std::string_view kind,
                         const std::vector<HostSlice>& slices, const HostExchange& exchange,
                         const IdIndex& pages) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const HostSlice& slice = slices[i];
    const std::size_t page = pages.find(slice.page);
    if (page == NONE) {
      return invalid("{} slice {} of host call {} names page {}, which is not a host page", kind, i,
                     qel_text::quoted(call.name), slice.page);
    }
    std::uint64_t end = 0;
    const std::uint64_t page_size = exchange.pages[page].size;
    if (__builtin_add_overflow(slice.page_offset, slice.size, &end) || end > page_size) {
      return invalid(
          "{} slice {} of host call {} at page offset {} with size {} ends beyond the size {} of "
          "page {}",
          kind, i, qel_text::quoted(call.name), slice.page_offset, slice.size, page_size,
          slice.page);
    }
  }
  return {};
}

// Checks 13 to 17 for one call.
Result check_call(std::size_t position, const HostCall& call, const HostExchange& exchange,
                  const IdIndex& pages) {
  if (call.name.empty()) {
    return invalid("host call {} has an empty name", position);
  }
  if (call.invocations == 0) {
    return invalid("host call {} has 0 invocations, but a call runs at least once",
                   qel_text::quoted(call.name));
  }
  if (auto ok = validate_host_batch_ends(call, INPUTS_DIRECTION, call.input_batch_ends,
                                         call.inputs.size());
      !ok) {
    return ok;
  }
  if (auto ok = validate_host_batch_ends(call, OUTPUTS_DIRECTION, call.output_batch_ends,
                                         call.outputs.size());
      !ok) {
    return ok;
  }
  if (auto ok = check_host_slices(call, "input", call.inputs, exchange, pages); !ok) return ok;
  return check_host_slices(call, "output", call.outputs, exchange, pages);
}

// Checks 10 to 17: pages, attach order, command location and calls.
Result check_host_exchange(const HostExchange& exchange) {
  IdIndex pages;
  const std::size_t repeat =
      pages.build(ids_of(exchange.pages, [](const HostPage& page) { return page.index; }));
  if (repeat != NONE) {
    return invalid("host page at position {} repeats the index {} of an earlier page", repeat,
                   exchange.pages[repeat].index);
  }
  for (std::size_t i = 0; i < exchange.attach_order.size(); ++i) {
    if (!pages.contains(exchange.attach_order[i])) {
      return invalid("attach order entry {} names page {}, which is not a host page", i,
                     exchange.attach_order[i]);
    }
  }
  // The command location matters only to host calls; an application without
  // them (a default one has no pages at all) needs none.
  if (!exchange.calls.empty()) {
    const std::size_t page = pages.find(exchange.command_page);
    if (page == NONE) {
      return invalid("command page {} is not a host page", exchange.command_page);
    }
    const std::uint64_t page_size = exchange.pages[page].size;
    if (exchange.command_offset >= page_size) {
      return invalid("command offset {} lies outside command page {} of size {}",
                     exchange.command_offset, exchange.command_page, page_size);
    }
  }
  for (std::size_t i = 0; i < exchange.calls.size(); ++i) {
    prefetch_record(exchange.calls, i + 2 * PREFETCH_AHEAD);
    if (i + PREFETCH_AHEAD < exchange.calls.size()) {
      const HostCall& ahead = exchange.calls[i + PREFETCH_AHEAD];
      prefetch_elements(ahead.inputs);
      prefetch_elements(ahead.outputs);
      prefetch_elements(ahead.input_batch_ends);
      prefetch_elements(ahead.output_batch_ends);
    }
    QEL_TRY(check_call(i, exchange.calls[i], exchange, pages));
  }
  return {};
}

}  // namespace

Result validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                std::span<const std::uint32_t> ends, std::size_t slice_count) {
  // Every 32-bit end widens to a machine word, so the widening never fails.
  static_assert(std::numeric_limits<std::size_t>::max() >=
                std::numeric_limits<std::uint32_t>::max());
  if (ends.empty()) return {};
  std::size_t previous = 0;
  for (const std::uint32_t end32 : ends) {
    const std::size_t end = end32;
    if (end < previous) {
      return invalid("host call {} has {} batch end {} below the previous end {}",
                     qel_text::quoted(call.name), direction, end, previous);
    }
    if (end > slice_count) {
      return invalid("host call {} has {} batch end {} beyond its slice count {}",
                     qel_text::quoted(call.name), direction, end, slice_count);
    }
    previous = end;
  }
  if (previous != slice_count) {
    return invalid("host call {} has {} batch ends that cover {} of its {} slices",
                   qel_text::quoted(call.name), direction, previous, slice_count);
  }
  return {};
}

Result Application::validate() const { return detail::validate(*this, blobs); }

Result detail::validate(const Application& app, BlobSizes sizes) {
  QEL_TRY(check_config_writes(app.device_config_writes));
  IdIndex tile_ids;
  QEL_TRY(check_tiles(app.tiles, sizes, tile_ids));
  QEL_TRY(check_bindings(BindingSequence(app.inputs, app.outputs, app.weights), tile_ids));
  return check_host_exchange(app.host_exchange);
}

}  // namespace qel_package
