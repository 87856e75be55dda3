// Files the runner opens itself stay off the standard descriptors 0 to 2, so that a closed
// standard output is never taken over by a file of the runner (a report written into the log
// would look like a run that succeeded).
#pragma once

#include <fcntl.h>

namespace qel_harness::detail {

/// open(2) with O_CLOEXEC added, retried when interrupted; a descriptor of 3 or above, or -1
/// with errno set.
[[nodiscard]] int open_above_standard(const char* path, int flags, mode_t mode = 0);

}  // namespace qel_harness::detail
