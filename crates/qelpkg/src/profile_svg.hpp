// A profile drawn as one stacked bar per tile.
#pragma once

#include <string>

#include <qel_package/profile_summary.hpp>

namespace qelpkg {

/// An SVG document: per tile one bar (`<g class="tile">`) stacked from one
/// rectangle per step kind, one fill colour per kind, a legend and labelled
/// axes. Bars narrow and tile labels thin out as tiles grow, so 1 to 1,000
/// tiles stay readable.
[[nodiscard]] std::string profile_svg(const qel_package::ProfileSummary& profile);

}  // namespace qelpkg
