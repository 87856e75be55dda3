// `exception WORD...`: decodes tile exception status words.

#include <charconv>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_driver/tile_exception.hpp>

#include "../commands.hpp"
#include "../records_json.hpp"
#include "../text_table.hpp"

namespace qelpkg {
namespace {

using qel_driver::TileException;

/// A status word in decimal or, with a 0x prefix, hexadecimal.
std::optional<std::uint32_t> parse_word(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // std::from_chars does not accept a 0x prefix, even in base 16, so it is cut off first.
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Each test catches a different input: "0x" alone leaves no text, 4294967296 is out of range for
  // 32 bits, and "12z" parses as 12 but stops before the end. A sign or a leading space fails too,
  // since from_chars takes neither for an unsigned value.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view class_of(TileException kind) {
  // Tested first, because a word without an exception would otherwise fall through to one of the
  // two classes below.
  if (kind == TileException::None) return "none";
  return kind.is_debug() ? "debug event" : "fault";
}

struct Options {
  std::vector<std::string> words;
  bool json = false;
};

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("WORD", options->words, "Exception status words (decimal or 0x hex)")
      ->required();
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    return with_json_failure(options->json, context, [&]() -> Outcome {
      Json list = Json::array();
      TextTable table;
      for (const std::string& text : options->words) {
        const auto word = parse_word(text);
        // One bad word ends the whole command. Output waits until the loop is done, so no partial
        // list is printed for the words before it.
        if (!word) return usage(fmt::format("\"{}\" is not a 32-bit status word", text));
        const TileException kind = TileException::from_status(*word);
        list.push_back({{"word", *word},
                        {"kind", kind.name()},
                        {"value", kind.value()},
                        {"architecture_name", kind.architecture_name()},
                        {"class", class_of(kind)}});
        // The width of 10 counts the 0x prefix, so a word shows all eight digits: 5 becomes
        // 0x00000005.
        table.add_row({fmt::format("{:#010x}", *word), std::string(kind.name()),
                       std::string(kind.architecture_name()), std::string(class_of(kind))});
      }
      if (options->json) {
        print_json(context, json_document({{"exceptions", std::move(list)}}));
      } else {
        context.out << table.render();
      }
      return EXIT_OK;
    });
  };
}

}  // namespace

const CommandSpec EXCEPTION_COMMAND{"exception", "Decode tile exception status words", declare};

}  // namespace qelpkg
