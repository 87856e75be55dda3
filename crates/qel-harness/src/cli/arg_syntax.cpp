/*
 * Sorts the argument list into option values and free arguments in one left-to-right pass. Each
 * option is looked up in the option table and its value appended to the slot of its id; a flag
 * appends an empty string, so a non-empty slot means "given". The first syntax error ends the
 * pass, and repeats are looked for only afterwards, so an unknown option is reported ahead of an
 * earlier repeat.
 */
#include "cli/arg_syntax.hpp"

#include <algorithm>
#include <qel_harness/format.hpp>
#include <string_view>

namespace qel_harness::detail {
namespace {

const OptionDef* find_long(std::string_view name) {
  for (const auto& def : option_table()) {
    // "--=x" yields an empty name, which must not match an option that has no long name.
    if (!def.long_name.empty() && def.long_name == name) return &def;
  }
  return nullptr;
}

const OptionDef* find_short(char letter) {
  for (const auto& def : option_table()) {
    if (def.short_name != '\0' && def.short_name == letter) return &def;
  }
  return nullptr;
}

// Length of the UTF-8 sequence that starts with `lead`, so an unknown letter is quoted whole;
// a stray byte counts as one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string unrecognized(std::string_view name) {
  return qel_harness::format("Unrecognized option: '{}'", name);
}
std::string missing(std::string_view name) {
  return qel_harness::format("Argument to option '{}' missing", name);
}

}  // namespace

const std::string* ParsedArgs::value(OptionId id) const {
  const auto& v = slot(id);
  // For a non-repeatable option the front is the sole value, as parsing refuses a second one.
  return v.empty() ? nullptr : &v.front();
}

std::expected<ParsedArgs, std::string> parse_arguments(std::span<const std::string> args) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      for (std::size_t j = i + 1; j < args.size(); ++j) parsed.free_.push_back(args[j]);
      break;
    }
    // An empty argument or a lone "-" is free; the size test also makes arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.free_.emplace_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const std::string_view body = arg.substr(2);
      const auto equals = body.find('=');
      // Without "=", `equals` is npos and the whole body is the name. Only the first "=" splits:
      // "--skip=a=b" gives "a=b".
      const std::string_view name = body.substr(0, equals);
      const OptionDef* def = find_long(name);
      if (def == nullptr) return std::unexpected(unrecognized(name));
      if (!def->takes_value()) {
        if (equals != std::string_view::npos) {
          return std::unexpected(
              qel_harness::format("Option '{}' does not take an argument", name));
        }
        parsed.slot(def->id).emplace_back();
      } else if (equals != std::string_view::npos) {
        parsed.slot(def->id).emplace_back(body.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is consumed as it stands, even "--" or one starting with a dash.
        parsed.slot(def->id).push_back(args[++i]);
      } else {
        return std::unexpected(missing(name));
      }
      continue;
    }
    // A group of one-letter options; one that takes a value ends the group.
    std::size_t pos = 1;
    while (pos < arg.size()) {
      // The clamp keeps a sequence cut off at the end of the argument within bounds.
      const std::size_t len =
          std::min(sequence_length(static_cast<unsigned char>(arg[pos])), arg.size() - pos);
      const std::string_view letter = arg.substr(pos, len);
      const OptionDef* def = len == 1 ? find_short(arg[pos]) : nullptr;
      if (def == nullptr) return std::unexpected(unrecognized(letter));
      pos += len;
      if (!def->takes_value()) {
        parsed.slot(def->id).emplace_back();
        continue;
      }
      // The rest of the group is the value, any "=" included.
      if (pos < arg.size()) {
        parsed.slot(def->id).emplace_back(arg.substr(pos));
      } else if (i + 1 < args.size()) {
        parsed.slot(def->id).push_back(args[++i]);
      } else {
        return std::unexpected(missing(letter));
      }
      break;
    }
  }
  for (const auto& def : option_table()) {
    if (!def.repeatable && parsed.values(def.id).size() > 1) {
      return std::unexpected(
          qel_harness::format("Option '{}' given more than once", def.display_name()));
    }
  }
  return parsed;
}

}  // namespace qel_harness::detail
