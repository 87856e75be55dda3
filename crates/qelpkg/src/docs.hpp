// The tool's reference texts made from its own command line: the bash
// completion script and the manual page, so that neither can fall behind the
// commands and options the tool accepts.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace qelpkg {

/// A bash script that completes `qelpkg` command lines: the commands (and
/// `help COMMAND`), then the options of the command given, else file names.
[[nodiscard]] std::string bash_completion(const CLI::App& app);

/// The manual page qelpkg(1) in roff (man macros): the global options,
/// every command with its arguments and options, and the exit statuses.
[[nodiscard]] std::string man_page(const CLI::App& app, std::string_view version,
                                   std::string_view exit_statuses);

}  // namespace qelpkg
