// The generator behind the shuffle, and the byte encodings it hashes (little-endian throughout):
//
//   names hash   SipHash-1-3 (zero key) of: the number of checks as 8 bytes, then for each
//                check in its current order its name's bytes followed by one 0xFF byte
//                (0xFF never occurs in UTF-8, so the names cannot run into each other).
//   next value   SipHash-1-3 (zero key) of: the previous value as 8 bytes, then the names
//                hash as 8 bytes. The first previous value is the seed.
//
// The order is a Fisher-Yates shuffle from the last position down to the second, swapping
// position i with position r mod (i + 1), r being the next value.
#include "cli/shuffle.hpp"

#include <utility>

#include "cli/siphash.hpp"

namespace qel_harness::detail {
namespace {

constexpr char NAME_TERMINATOR = '\xFF';

std::uint64_t names_hash(const std::vector<CheckDescriptor>& checks) {
  SipHasher13 hasher;
  hasher.write_u64_le(checks.size());
  for (const auto& desc : checks) {
    hasher.write(desc.name);
    hasher.write(std::string_view(&NAME_TERMINATOR, 1));
  }
  return hasher.finish();
}

class Generator {
 public:
  Generator(std::uint64_t seed, std::uint64_t names) : state_(seed), names_(names) {}
  std::uint64_t next() {
    SipHasher13 hasher;
    hasher.write_u64_le(state_);
    hasher.write_u64_le(names_);
    state_ = hasher.finish();
    return state_;
  }

 private:
  std::uint64_t state_;
  std::uint64_t names_;
};

}  // namespace

std::optional<std::uint64_t> shuffle_seed_for(const RunOptions& options,
                                              std::uint64_t unix_time_ns) {
  if (options.shuffle_seed) return options.shuffle_seed;
  if (options.shuffle) return unix_time_ns;
  return std::nullopt;
}

void shuffle_checks(std::vector<CheckDescriptor>& checks, std::uint64_t seed) {
  if (checks.size() < 2) return;
  Generator generator(seed, names_hash(checks));
  for (std::size_t i = checks.size() - 1; i >= 1; --i) {
    const auto j = static_cast<std::size_t>(generator.next() % (i + 1));
    std::swap(checks[i], checks[j]);
  }
}

}  // namespace qel_harness::detail
