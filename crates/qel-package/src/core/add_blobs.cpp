// Adding many blobs at once: the digests on several threads, the insertion
// in order, so that the result is that of `add_blob` one blob at a time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <qel_package/records.hpp>
#include <qel_package/sha256.hpp>

#include "detail/application_access.hpp"
#include "detail/parallel.hpp"

namespace qel_package {

std::vector<std::size_t> Application::add_blobs(std::vector<std::vector<std::uint8_t>> contents,
                                                unsigned threads) {
  // Running out of memory stops the program, as in `add_blob`: the index
  // must never name a missing blob. No formatting: it would need memory.
  try {
    std::vector<Digest> digests(contents.size());
    std::uint64_t bytes = 0;
    for (const auto& content : contents) bytes += content.size();
    detail::parallel_for(contents.size(), detail::worker_count(threads, contents.size(), bytes),
                         [&](unsigned, std::size_t i) {
                           digests[i] = sha256(contents[i]);
                           return true;
                         });
    std::vector<std::size_t> indices;
    indices.reserve(contents.size());
    auto& index = ApplicationAccess::blob_indices(*this);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const auto found = index.find(digests[i]);
      if (found != index.end() && found->second < blobs.size() &&
          blobs[found->second].bytes == contents[i]) {
        indices.push_back(found->second);
      } else if (found != index.end()) {
        // Another blob under this digest: `add_blob` reports it and stops.
        indices.push_back(add_blob(std::move(contents[i])));
      } else {
        blobs.push_back(Blob{digests[i], std::move(contents[i])});
        index.emplace(digests[i], blobs.size() - 1);
        indices.push_back(blobs.size() - 1);
      }
    }
    return indices;
  } catch (const std::bad_alloc&) {
    std::fputs("qel_package: out of memory while adding blobs\n", stderr);
    std::abort();
  }
}

}  // namespace qel_package
