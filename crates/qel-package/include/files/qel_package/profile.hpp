// Profile messages: cycle profiles of the tiles of one run.
//
// The accessors generated from schema/profile.capnp are the interface (root
// `schema::Profile`); this header adds the one read that can fail without a
// malformed pointer: a step kind the schema does not define.
#pragma once

#include <expected>

#include <qel_package/schema/profile.capnp.h>
#include <qel_package/error.hpp>

namespace qel_package {

/// The kind of `step`, or the not-in-schema error carrying the stored value
/// (which converts into `PackageError::SchemaEnum`).
[[nodiscard]] std::expected<schema::StepKind, NotInSchema> read_step_kind(
    schema::ProfileStep::Reader step);

}  // namespace qel_package
