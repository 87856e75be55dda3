// The JSON form of a manifest: the records in the form of `qelpkg dump`, and
// per tile the ELF executable and its addresses.

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <qel_build/manifest.hpp>

#include "read_file.hpp"

namespace qel_build {
namespace {

using Json = nlohmann::json;
using qel_driver::DriverError;
using qel_package::Application;
using qel_package::Binding;
using qel_package::HostCall;
using qel_package::HostExchange;
using qel_package::HostSlice;

/// Largest manifest file read.
constexpr std::uint64_t MAX_MANIFEST_BYTES = std::uint64_t{4} << 30;
/// Deepest nesting of arrays and objects: records nest six deep, and JSON
/// values are destroyed and copied recursively.
constexpr int MAX_DEPTH = 64;

/// A field that is missing, mistyped or out of range; caught in `parse_manifest`.
struct FieldError {
  // Already complete, path and reason together, such as `tiles[0].elf: missing`; it becomes the
  // text of the `Invalid` error unchanged.
  std::string message;
};

// Leaves the nested readers from whatever depth they have reached. An empty path stands for the
// root object, so a document that is just `[]` gives "top level: expected an object, found array".
[[noreturn]] void fail(const std::string& path, std::string_view what) {
  throw FieldError{fmt::format("{}: {}", path.empty() ? "top level" : path, what)};
}

// Fields of the root get no leading dot: "" and `tiles` give `tiles`, while `tiles[0]` and `elf`
// give `tiles[0].elf`.
std::string field_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Indices count from zero, so the second tile is `tiles[1]`.
std::string index_path(const std::string& path, std::size_t index) {
  return fmt::format("{}[{}]", path, index);
}

// Call this before reading the members of `object`: looking up a key in a value that is not an
// object finds nothing, and the error would then say "missing" instead of naming the wrong type.
// Refusing unknown keys also keeps a misspelt optional field, such as `weight` for `weights`, from
// passing as an absent list. A new field therefore needs its name in the caller's list as well as
// a reader.
void check_keys(const Json& object, std::initializer_list<std::string_view> allowed,
                const std::string& path) {
  if (!object.is_object()) {
    fail(path, fmt::format("expected an object, found {}", object.type_name()));
  }
  // The library keeps an object's keys sorted, so of several unknown fields the alphabetically
  // first is reported, whatever their order in the text.
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      fail(field_path(path, key), "unknown field");
    }
  }
}

// The reference points into `object` and lives no longer than the document. A field written as
// `null` counts as present here; the type check of the calling reader refuses it.
const Json& member(const Json& object, std::string_view key, const std::string& path) {
  const auto found = object.find(key);
  if (found == object.end()) fail(field_path(path, key), "missing");
  return *found;
}

// The parser stores an integer without a minus sign as unsigned, so -1 and 1.0 both fail the type
// test, and the value is compared with `max` only after that test has passed. `width` is used in
// the message alone and has to agree with `max`.
std::uint64_t unsigned_value(const Json& value, const std::string& path, std::uint64_t max,
                             std::string_view width) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
    // A number as written; anything else by its kind, so that a long string does not
    // become the error line.
    fail(path, fmt::format("expected an unsigned {}-bit integer, found {}", width,
                           value.is_number() ? value.dump() : std::string(value.type_name())));
  }
  return value.get<std::uint64_t>();
}

// The cast loses nothing, because values above `UINT32_MAX` have been refused: 4294967295 passes
// and 4294967296 does not.
std::uint32_t u32(const Json& object, std::string_view key, const std::string& path) {
  return static_cast<std::uint32_t>(
      unsigned_value(member(object, key, path), field_path(path, key), UINT32_MAX, "32"));
}

// No 64-bit value exceeds this `max`. A larger literal, such as 18446744073709551616, is parsed as
// floating point and so fails the type test instead.
std::uint64_t u64(const Json& object, std::string_view key, const std::string& path) {
  return unsigned_value(member(object, key, path), field_path(path, key), UINT64_MAX, "64");
}

std::string text(const Json& object, std::string_view key, const std::string& path) {
  const Json& value = member(object, key, path);
  if (!value.is_string()) {
    fail(field_path(path, key), fmt::format("expected a string, found {}", value.type_name()));
  }
  return value.get<std::string>();
}

// With `optional`, an absent field reads as an empty list, but a field that is present must still
// be an array: `null` is refused either way.
const Json& array(const Json& object, std::string_view key, const std::string& path,
                  bool optional = false) {
  // Static because the function returns a reference; a local empty array would be gone by the time
  // the caller loops over it.
  static const Json EMPTY = Json::array();
  if (optional && !object.contains(key)) return EMPTY;
  const Json& value = member(object, key, path);
  if (!value.is_array()) {
    fail(field_path(path, key), fmt::format("expected an array, found {}", value.type_name()));
  }
  return value;
}

// The path is extended per element, so a bad third entry of `shape` is reported as
// `inputs[0].shape[2]`.
std::vector<std::uint32_t> u32_list(const Json& object, std::string_view key,
                                    const std::string& path) {
  const std::string where = field_path(path, key);
  const Json& list = array(object, key, path);
  std::vector<std::uint32_t> values;
  values.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    values.push_back(static_cast<std::uint32_t>(
        unsigned_value(list[i], index_path(where, i), UINT32_MAX, "32")));
  }
  return values;
}

// `key` names a field of the root, so it is also the start of every path below, as in
// `weights[0].slices[1].size`. An absent list means no bindings, whereas `shape` and `slices` must
// be written out in each binding, even when empty.
std::vector<Binding> bindings(const Json& root, std::string_view key) {
  std::vector<Binding> result;
  const std::string path(key);
  const Json& list = array(root, key, "", true);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    const std::string where = index_path(path, i);
    check_keys(item, {"name", "dtype", "shape", "slices"}, where);
    // Members in a braced list are evaluated from left to right, so when several fields are wrong
    // the first one listed here is reported.
    Binding binding{.name = text(item, "name", where),
                    .dtype = text(item, "dtype", where),
                    .shape = u32_list(item, "shape", where),
                    .slices = {}};
    const Json& slices = array(item, "slices", where);
    const std::string slices_path = field_path(where, "slices");
    for (std::size_t j = 0; j < slices.size(); ++j) {
      const std::string at = index_path(slices_path, j);
      check_keys(slices[j], {"tile", "tile_address", "file_offset", "size"}, at);
      binding.slices.push_back({.tile = u32(slices[j], "tile", at),
                                .tile_address = u32(slices[j], "tile_address", at),
                                .file_offset = u64(slices[j], "file_offset", at),
                                .size = u64(slices[j], "size", at)});
    }
    result.push_back(std::move(binding));
  }
  return result;
}

// `key` is `inputs` or `outputs` of one call, and `path` is that call, giving errors such as
// `host_exchange.calls[0].inputs[2].page: missing`. The list is required, though it may be empty.
std::vector<HostSlice> host_slices(const Json& call, std::string_view key,
                                   const std::string& path) {
  std::vector<HostSlice> result;
  const Json& list = array(call, key, path);
  const std::string where = field_path(path, key);
  result.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = index_path(where, i);
    check_keys(list[i], {"page", "page_offset", "file_offset", "size"}, at);
    result.push_back({.page = u32(list[i], "page", at),
                      .page_offset = u64(list[i], "page_offset", at),
                      .file_offset = u64(list[i], "file_offset", at),
                      .size = u64(list[i], "size", at)});
  }
  return result;
}

// The object as a whole is optional, which `records` decides; once it is present, all six of its
// fields are required.
HostExchange host_exchange(const Json& host) {
  const std::string path = "host_exchange";
  check_keys(host,
             {"startup_mark", "command_page", "command_offset", "pages", "attach_order", "calls"},
             path);
  HostExchange result;
  result.startup_mark = u32(host, "startup_mark", path);
  result.command_page = u32(host, "command_page", path);
  result.command_offset = u64(host, "command_offset", path);
  const Json& pages = array(host, "pages", path);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string at = index_path(field_path(path, "pages"), i);
    check_keys(pages[i], {"index", "size"}, at);
    result.pages.push_back(
        {.index = u32(pages[i], "index", at), .size = u64(pages[i], "size", at)});
  }
  result.attach_order = u32_list(host, "attach_order", path);
  const Json& calls = array(host, "calls", path);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string at = index_path(field_path(path, "calls"), i);
    const Json& call = calls[i];
    check_keys(call,
               {"name", "command", "phases", "invocations", "inputs", "outputs", "input_batch_ends",
                "output_batch_ends"},
               at);
    // Designated initialisers must follow the order in which the struct declares its members,
    // which is why `invocations` comes after the slices here and before them in the list of
    // allowed keys.
    result.calls.push_back({.name = text(call, "name", at),
                            .command = u32(call, "command", at),
                            .phases = u32(call, "phases", at),
                            .inputs = host_slices(call, "inputs", at),
                            .outputs = host_slices(call, "outputs", at),
                            .invocations = u32(call, "invocations", at),
                            .input_batch_ends = u32_list(call, "input_batch_ends", at),
                            .output_batch_ends = u32_list(call, "output_batch_ends", at)});
  }
  return result;
}

// Expects a root that `manifest` has already checked to be an object with known keys. Every field
// read here may be absent, leaving its default or an empty list. This reads the form alone;
// whether the records agree with one another is not judged.
Application records(const Json& root) {
  Application app;
  if (root.contains("compiler_version")) app.compiler_version = text(root, "compiler_version", "");
  app.inputs = bindings(root, "inputs");
  app.outputs = bindings(root, "outputs");
  app.weights = bindings(root, "weights");
  // `operator[]` on a const object requires the key to exist, so the `contains` test has to come
  // first.
  if (root.contains("host_exchange")) app.host_exchange = host_exchange(root["host_exchange"]);
  const Json& entries = array(root, "entry_points", "", true);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string at = index_path("entry_points", i);
    check_keys(entries[i], {"name", "command", "external_syncs"}, at);
    app.entry_points.push_back({.name = text(entries[i], "name", at),
                                .command = u32(entries[i], "command", at),
                                .external_syncs = u32(entries[i], "external_syncs", at)});
  }
  const Json& writes = array(root, "device_config_writes", "", true);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::string at = index_path("device_config_writes", i);
    check_keys(writes[i], {"offset", "value"}, at);
    app.device_config_writes.push_back(
        {.offset = u32(writes[i], "offset", at), .value = u32(writes[i], "value", at)});
  }
  return app;
}

/// A whole-string number: `0x` (or `0X`) and hex digits, or decimal digits.
std::optional<std::uint64_t> number_in_string(std::string_view text) {
  // `std::from_chars` does not accept a `0x` prefix even in base 16, so it is stripped here:
  // `0x10` becomes `10` in base 16, which is 16, while `077` stays decimal 77. The size test wants
  // at least one character after the prefix; a bare `0x` is tried as decimal and stops at the `x`.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Parsing stops quietly at the first character that is not a digit, so `12ab` yields 12 with
  // `end` short of the end; comparing the two is what makes the number span the whole string.
  // Overflow arrives through `error`.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives a number for a JSON number or a string that is wholly numeric, and a symbol name for other
// strings. A string starting with `0x` that is no 64-bit number, such as `0xfoo`, is refused
// instead of becoming a symbol. Negative and fractional JSON numbers fall through to the last
// error.
TileAddress tile_address(const Json& tile, std::string_view key, const std::string& path) {
  const Json& value = member(tile, key, path);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    const auto number = number_in_string(name);
    if (number) return *number;
    // Digits alone that do not fit 64 bits are a number too large, not a symbol.
    if (!name.empty() &&
        (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
         name.starts_with("0x") || name.starts_with("0X"))) {
      fail(field_path(path, key),
           fmt::format("\"{}\" is neither a 64-bit number nor a symbol name", name));
    }
    // A name such as `12ab` gets here too. Parsing opens no ELF file, so whether the symbol exists
    // is not known yet.
    return name;
  }
  fail(field_path(path, key), "expected a symbol name or an address");
}

// `tiles` is the one required field of the root. The `elf` text is kept as written, beside
// `base_dir`, without being joined to it.
Manifest manifest(const Json& root, const std::filesystem::path& base_dir) {
  check_keys(root,
             {"compiler_version", "tiles", "inputs", "outputs", "weights", "host_exchange",
              "entry_points", "device_config_writes"},
             "");
  // The root's keys are checked before this, and the records are read before the tiles, so a fault
  // in the records is reported ahead of one in a tile.
  Manifest result{.tiles = {}, .records = records(root), .base_dir = base_dir};
  const Json& tiles = array(root, "tiles", "");
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::string at = index_path("tiles", i);
    const Json& tile = tiles[i];
    check_keys(tile, {"physical_tile", "elf", "command_address", "diagnostic_address"}, at);
    result.tiles.push_back({.physical_tile = u32(tile, "physical_tile", at),
                            .elf = text(tile, "elf", at),
                            .command_address = tile_address(tile, "command_address", at),
                            .diagnostic_address = tile_address(tile, "diagnostic_address", at)});
  }
  return result;
}

}  // namespace

// Turns the exceptions of the field readers and of the JSON library into `Invalid` errors. The
// error's file stays empty because only text is known here; `read_manifest` adds the path.
std::expected<Manifest, BuildError> parse_manifest(std::string_view json,
                                                   const std::filesystem::path& base_dir) {
  const auto refused = [](std::string text) {
    return std::unexpected(BuildError{{}, DriverError::invalid(std::move(text))});
  };
  // Stays set once a value lies too deep. From then on the callback answers false, which tells the
  // parser to discard what it reads, so the tree grows no deeper.
  bool too_deep = false;
  const Json::parser_callback_t depth_limit = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > MAX_DEPTH) too_deep = true;
    return !too_deep;
  };
  Json root;
  try {
    root = Json::parse(json.begin(), json.end(), depth_limit);
  } catch (const Json::exception& error) {
    // Text can be both too deep and malformed; the depth is then reported in place of the syntax
    // error.
    if (too_deep) {
      return refused(fmt::format("arrays and objects nest more than {} deep", MAX_DEPTH));
    }
    return refused(error.what());
  }
  // Discarding values is no error to the parser, so well-formed text that nests too deep returns
  // normally and has to be caught here.
  if (too_deep) return refused(fmt::format("arrays and objects nest more than {} deep", MAX_DEPTH));
  try {
    return manifest(root, base_dir);
  } catch (const FieldError& error) {
    return refused(error.message);
  } catch (const Json::exception& error) {
    return refused(error.what());
  }
}

// Relative paths in the manifest belong to its own directory, which is passed on as `base_dir`;
// for a bare file name that is an empty path.
std::expected<Manifest, BuildError> read_manifest(const std::filesystem::path& path) {
  auto bytes = detail::read_whole_file(path, MAX_MANIFEST_BYTES, "read the manifest");
  if (!bytes) return std::unexpected(BuildError{path, std::move(bytes.error())});
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto parsed = parse_manifest(text, path.parent_path());
  // Takes the inner error alone and pairs it with `path`, so that `message()` prints the file
  // ahead of the field.
  if (!parsed) return std::unexpected(BuildError{path, std::move(parsed.error().error)});
  return parsed;
}

}  // namespace qel_build
