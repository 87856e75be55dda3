// The profile of a run on the simulated device: its cycle counts laid out
// as the samples of a profile message.
#pragma once

#include <qel_package/profile.hpp>
#include <qel_simdevice/simulated_device.hpp>

namespace qelpkg {

/// The profile of `counts`, at their clock: per tile that spent any cycles,
/// one sample per step it spent them on, each the sum over the run. Tiles
/// load at once from cycle 0; the calls begin when the last load ends, and a
/// tile's doorbells come before its host transfers. The run ends with the
/// last sample.
[[nodiscard]] qel_package::ProfileRecord device_profile(const qel_simdevice::CycleCounts& counts);

}  // namespace qelpkg
