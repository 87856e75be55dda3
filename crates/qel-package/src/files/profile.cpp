/*
 * Accepts a step's kind only if it is one of the four listed enumerants, because a Cap'n Proto
 * getter passes on unknown numbers unchanged; any other number is returned inside `NotInSchema`.
 */
#include <qel_package/profile.hpp>

#include <cstdint>

namespace qel_package {

std::expected<schema::StepKind, NotInSchema> read_step_kind(schema::ProfileStep::Reader step) {
  const schema::StepKind kind = step.getKind();
  const auto value = static_cast<std::uint16_t>(kind);
  switch (kind) {
    case schema::StepKind::EXCHANGE:
    case schema::StepKind::COMPUTE:
    case schema::StepKind::SYNCHRONIZATION:
    case schema::StepKind::IDLE: return kind;
    default: return std::unexpected(NotInSchema{value});
  }
}

}  // namespace qel_package
