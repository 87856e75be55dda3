// A profile as a trace-event document, which timeline viewers open.
#pragma once

#include <string>

#include <qel_package/profile.hpp>

namespace qelpkg {

/// The trace-event JSON document of `profile`: one process named for the
/// profile, one thread per tile (named "tile N", sorted by tile number, `tid`
/// the tile number) and one complete event ("X") per sample, named after its
/// step (or its kind), with `ts` and `dur` in microseconds at the profile's
/// clock; a profile of unknown clock shows one cycle as one microsecond.
/// Each event's `args` hold the cycles, the kind and the step's fields.
[[nodiscard]] std::string profile_trace_json(const qel_package::ProfileRecord& profile);

}  // namespace qelpkg
