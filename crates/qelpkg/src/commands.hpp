// The command table: one entry per command, each defined in commands/.
#pragma once

#include <span>

#include "tool.hpp"

namespace qelpkg {

extern const CommandSpec INFO_COMMAND;
extern const CommandSpec VERIFY_COMMAND;
extern const CommandSpec SIGN_COMMAND;
extern const CommandSpec DIGEST_COMMAND;
extern const CommandSpec SEAL_COMMAND;
extern const CommandSpec DUMP_COMMAND;
extern const CommandSpec PACK_COMMAND;
extern const CommandSpec BUILD_COMMAND;
extern const CommandSpec DIFF_COMMAND;
extern const CommandSpec EXTRACT_COMMAND;
extern const CommandSpec PLAN_COMMAND;
extern const CommandSpec EXCEPTION_COMMAND;
extern const CommandSpec PROFILE_COMMAND;
extern const CommandSpec RUN_COMMAND;
extern const CommandSpec DEVICES_COMMAND;

/// Every command, in the order `--help` lists them.
[[nodiscard]] std::span<const CommandSpec* const> command_table();

}  // namespace qelpkg
