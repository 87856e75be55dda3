/*
 * Converts package records to JSON and back, and reads and prints the tool's JSON documents. On
 * the way out, `application_json` builds the records and `dump_json` adds what the envelope knows.
 * On the way in, `read_json_file` limits size and nesting before it parses, and the `json_in`
 * functions then turn the parsed tree into records. These build up the path of the value they are
 * reading and throw `JsonError` with it, whereas `read_json_file` returns its failures, so a
 * caller that uses both has to handle both kinds.
 */
#include "records_json.hpp"

#include <algorithm>
#include <ostream>
#include <span>

#include <fmt/format.h>

#include <qel_internal/try.hpp>
#include <qel_package/digest.hpp>

#include "files.hpp"

namespace qelpkg {

using qel_package::Application;
using qel_package::Binding;
using qel_package::HostCall;
using qel_package::HostExchange;
using qel_package::HostSlice;

namespace {

// The names written here are the ones `json_in::bindings` accepts. That reader refuses unknown
// fields and requires each of its own, so a field added or renamed here must change there too.
Json bindings_json(const std::vector<Binding>& bindings) {
  Json list = Json::array();
  for (const Binding& binding : bindings) {
    Json slices = Json::array();
    for (const auto& slice : binding.slices) {
      slices.push_back({{"tile", slice.tile},
                        {"tile_address", slice.tile_address},
                        {"file_offset", slice.file_offset},
                        {"size", slice.size}});
    }
    list.push_back({{"name", binding.name},
                    {"dtype", binding.dtype},
                    {"shape", binding.shape},
                    {"slices", std::move(slices)}});
  }
  return list;
}

// The counterpart of `json_in::host_exchange`, which must list the same keys. The batch ends and
// the attach order are plain number lists and need no conversion of their own.
Json host_exchange_json(const HostExchange& host) {
  Json pages = Json::array();
  for (const auto& page : host.pages) pages.push_back({{"index", page.index}, {"size", page.size}});
  Json calls = Json::array();
  for (const HostCall& call : host.calls) {
    calls.push_back({{"name", call.name},
                     {"command", call.command},
                     {"phases", call.phases},
                     {"invocations", call.invocations},
                     {"inputs", host_slices_json(call.inputs)},
                     {"outputs", host_slices_json(call.outputs)},
                     {"input_batch_ends", call.input_batch_ends},
                     {"output_batch_ends", call.output_batch_ends}});
  }
  return {{"startup_mark", host.startup_mark},     {"command_page", host.command_page},
          {"command_offset", host.command_offset}, {"pages", std::move(pages)},
          {"attach_order", host.attach_order},     {"calls", std::move(calls)}};
}

}  // namespace

Json host_slices_json(const std::vector<HostSlice>& slices) {
  Json list = Json::array();
  for (const HostSlice& slice : slices) {
    list.push_back({{"page", slice.page},
                    {"page_offset", slice.page_offset},
                    {"file_offset", slice.file_offset},
                    {"size", slice.size}});
  }
  return list;
}

// Takes `fields` by value so that its members can be moved out without touching the caller's copy.
// The format is entered first, and a field of the same name would replace it.
Json json_document(Json fields) {
  Json document = {{"format", JSON_DOCUMENT_FORMAT}};
  for (auto& [key, value] : fields.items()) document[key] = std::move(value);
  return document;
}

Json json_failure(const Failure& failure) {
  return json_document({{"ok", false}, {"error", failure.message}});
}

// The outcome is handed back unchanged, so the caller still sees the failure after its document is
// printed. Only a returned failure is reported this way; an exception from `body` passes through
// without a document.
Outcome with_json_failure(bool json, const Context& context, const std::function<Outcome()>& body) {
  Outcome outcome = body();
  if (!outcome && json) print_json(context, json_failure(outcome.error()));
  return outcome;
}

void report_written(const Context& context, bool json, const std::filesystem::path& output,
                    std::string_view digest, Json extra) {
  // Nothing is reported when the package went to the standard stream, so that the report cannot
  // end up among the package's bytes.
  if (is_standard_stream(output)) return;
  if (!json) {
    context.out << "wrote " << output.string() << ' ' << digest << '\n';
    return;
  }
  Json document = json_document({{"ok", true}, {"output", output.string()}, {"digest", digest}});
  // `extra` is used only in the JSON form and is merged last, so a key it shares with the document
  // takes its value from `extra`.
  for (auto& [key, value] : extra.items()) document[key] = std::move(value);
  print_json(context, document);
}

// Describes blobs by digest and size only; their bytes are not part of the result. The blobs keep
// the order of `app.blobs`, which `dump_json` relies on when it pairs them with the envelope's
// entries.
Json application_json(const Application& app) {
  Json blobs = Json::array();
  for (const auto& blob : app.blobs) {
    blobs.push_back(
        {{"digest", qel_package::hex_digest(blob.digest)}, {"size", blob.bytes.size()}});
  }
  Json tiles = Json::array();
  for (const auto& tile : app.tiles) {
    Json segments = Json::array();
    for (const auto& segment : tile.segments) {
      segments.push_back({{"address", segment.address},
                          {"memory_size", segment.memory_size},
                          {"blob", segment.blob},
                          {"blob_offset", segment.blob_offset},
                          {"file_size", segment.file_size},
                          {"flags", segment.flags}});
    }
    tiles.push_back({{"physical_tile", tile.physical_tile},
                     {"entry_point", tile.entry_point},
                     {"command_address", tile.command_address},
                     {"diagnostic_address", tile.diagnostic_address},
                     {"segments", std::move(segments)}});
  }
  Json writes = Json::array();
  for (const auto& write : app.device_config_writes) {
    writes.push_back({{"offset", write.offset}, {"value", write.value}});
  }
  Json entry_points = Json::array();
  for (const auto& entry : app.entry_points) {
    entry_points.push_back({{"name", entry.name},
                            {"command", entry.command},
                            {"external_syncs", entry.external_syncs}});
  }
  return {{"compiler_version", app.compiler_version},
          {"blobs", std::move(blobs)},
          {"tiles", std::move(tiles)},
          {"inputs", bindings_json(app.inputs)},
          {"outputs", bindings_json(app.outputs)},
          {"weights", bindings_json(app.weights)},
          {"host_exchange", host_exchange_json(app.host_exchange)},
          {"entry_points", std::move(entry_points)},
          {"device_config_writes", std::move(writes)}};
}

Json dump_json(const Application& app, const qel_package::PackageEnvelope& envelope) {
  Json records = application_json(app);
  // This is a reference into `records`, so the additions below show up when the records are moved
  // into the dump.
  Json& blobs = records["blobs"];
  // Blobs are matched by position, so `app` and `envelope` must come from the same package. If the
  // envelope lists fewer blobs, the remaining ones simply lack the two extra fields.
  for (std::size_t i = 0; i < blobs.size() && i < envelope.blobs.size(); ++i) {
    blobs[i]["codec"] = qel_package::blob_codec_name(envelope.blobs[i].codec);
    blobs[i]["stored_size"] = envelope.blobs[i].stored_size;
  }
  Json dump =
      json_document({{"format_version", envelope.format_version}, {"producer", envelope.producer}});
  for (auto& [key, value] : records.items()) {
    dump[key] = std::move(value);
    // The digest is inserted during the copy so that it follows the compiler version wherever
    // members keep their insertion order. A package without a digest gets null here, so the key is
    // present either way.
    if (key == "compiler_version") {
      dump["digest"] = envelope.digest ? Json(qel_package::hex_digest(*envelope.digest)) : Json();
    }
  }
  return dump;
}

// Accepts lowercase digits only, so a digest has exactly one spelling. Any other character or a
// wrong length gives no value, and the caller words the error.
std::optional<qel_package::Digest> parse_hex_digest(std::string_view text) {
  qel_package::Digest digest{};
  // The exact length is settled first, because the loop reads two characters per byte without a
  // bounds check.
  if (text.size() != 2 * digest.size()) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7, which is 167.
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

namespace json_in {
namespace {

// Throwing lets the nested readers below go without a check after each call. An empty path stands
// for the document's root.
[[noreturn]] void fail(const std::string& path, std::string_view what) {
  throw JsonError{fmt::format("{}: {}", path.empty() ? "top level" : path, what)};
}

// The root's path is empty, so its keys appear without a leading dot: `inputs` at the top,
// `inputs[0].shape` further down.
std::string field_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string index_path(const std::string& path, std::size_t index) {
  return fmt::format("{}[{}]", path, index);
}

// The integer readers all end here. A negative number or one written with a fraction, such as -1
// or 5.0, is not stored as unsigned by the parser and is refused. `width` serves only the message;
// `max` is the actual limit.
std::uint64_t unsigned_value(const Json& value, const std::string& path, std::uint64_t max,
                             std::string_view width) {
  // The type is tested before the value is fetched, since fetching a number from a string would
  // throw the library's own exception instead of a `JsonError` with a path.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
    // A number is shown as written; anything else by its kind, so that a long string or a
    // large array does not become the error line.
    fail(path, fmt::format("expected an unsigned {}-bit integer, found {}", width,
                           value.is_number() ? value.dump() : std::string(value.type_name())));
  }
  return value.get<std::uint64_t>();
}

std::vector<std::uint32_t> u32_list(const Json& object, std::string_view key,
                                    const std::string& path) {
  const std::string where = field_path(path, key);
  std::vector<std::uint32_t> values;
  const Json& list = array(object, key, path);
  values.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The cast loses nothing, because 4294967296 and above have already been refused.
    values.push_back(static_cast<std::uint32_t>(
        unsigned_value(list[i], index_path(where, i), UINT32_MAX, "32")));
  }
  return values;
}

// Reads one of the top-level binding lists. An absent list counts as empty, but inside a binding
// all four fields are required, even when `shape` or `slices` is an empty array.
std::vector<Binding> bindings(const Json& root, std::string_view key) {
  std::vector<Binding> result;
  const std::string path(key);
  const Json& list = array(root, key, "", true);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    const std::string where = index_path(path, i);
    // This comes before the fields are read because it also establishes that the item is an
    // object, which `member` does not test.
    check_keys(item, {"name", "dtype", "shape", "slices"}, where);
    Binding binding{.name = text(item, "name", where),
                    .dtype = text(item, "dtype", where),
                    .shape = u32_list(item, "shape", where),
                    .slices = {}};
    const Json& slices = array(item, "slices", where);
    const std::string slices_path = field_path(where, "slices");
    for (std::size_t j = 0; j < slices.size(); ++j) {
      const std::string at = index_path(slices_path, j);
      check_keys(slices[j], {"tile", "tile_address", "file_offset", "size"}, at);
      // Braced initialisers are evaluated from left to right, so of several bad fields in a slice
      // the first one listed here is the one reported.
      binding.slices.push_back({.tile = u32(slices[j], "tile", at),
                                .tile_address = u32(slices[j], "tile_address", at),
                                .file_offset = u64(slices[j], "file_offset", at),
                                .size = u64(slices[j], "size", at)});
    }
    result.push_back(std::move(binding));
  }
  return result;
}

// The list is required, unlike the top-level ones: a call without inputs has to say so with an
// empty array.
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

// The path is fixed because this object occurs only at the top level. The object as a whole may be
// absent, which `shared_records` handles, but once it is there all six of its keys are required.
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
    // Paths grow with each level, so a bad value deep inside is reported as, for example,
    // `host_exchange.calls[1].inputs[0].page`.
    const std::string at = index_path(field_path(path, "calls"), i);
    const Json& call = calls[i];
    check_keys(call,
               {"name", "command", "phases", "invocations", "inputs", "outputs", "input_batch_ends",
                "output_batch_ends"},
               at);
    // Designated initialisers must follow the order in which the struct declares its members, so
    // `invocations` stands after the slices here. The order of the keys in the JSON does not
    // matter.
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

}  // namespace

// Refuses anything but an object, and any key not in `allowed`, so a misspelt field is reported
// instead of ignored. It does not ask for missing keys; that falls to `member` when the field is
// read.
void check_keys(const Json& object, std::initializer_list<std::string_view> allowed,
                const std::string& path) {
  if (!object.is_object())
    fail(path, fmt::format("expected an object, found {}", object.type_name()));
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      fail(field_path(path, key), "unknown field");
    }
  }
}

// Returns a reference into `object`, which must therefore outlive its use. A key whose value is
// null counts as present and fails later, at the type check.
const Json& member(const Json& object, std::string_view key, const std::string& path) {
  const auto found = object.find(key);
  if (found == object.end()) fail(field_path(path, key), "missing");
  return *found;
}

// The limit passed to `unsigned_value` is what makes the narrowing cast exact.
std::uint32_t u32(const Json& object, std::string_view key, const std::string& path) {
  return static_cast<std::uint32_t>(
      unsigned_value(member(object, key, path), field_path(path, key), UINT32_MAX, "32"));
}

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

// `optional` excuses only an absent key. A key that is present with another type, null included,
// is still an error.
const Json& array(const Json& object, std::string_view key, const std::string& path,
                  bool optional) {
  static const Json EMPTY = Json::array();
  if (optional && !object.contains(key)) return EMPTY;
  const Json& value = member(object, key, path);
  if (!value.is_array()) {
    fail(field_path(path, key), fmt::format("expected an array, found {}", value.type_name()));
  }
  return value;
}

// `parse_hex_digest` only says that the text is unusable; the path and the expected form are added
// here. A value that is not a string has already failed in `text`.
qel_package::Digest digest(const Json& object, std::string_view key, const std::string& path) {
  const std::string value = text(object, key, path);
  const auto parsed = parse_hex_digest(value);
  if (!parsed) fail(field_path(path, key), "expected 64 lowercase hexadecimal digits");
  return *parsed;
}

// Checks the type and width of each field, but not how fields relate to each other or whether
// `blob` matches an existing blob.
std::vector<qel_package::Segment> segments(const Json& tile, const std::string& path) {
  std::vector<qel_package::Segment> result;
  const Json& list = array(tile, "segments", path);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = index_path(field_path(path, "segments"), i);
    const Json& segment = list[i];
    check_keys(segment, {"address", "memory_size", "blob", "blob_offset", "file_size", "flags"},
               at);
    result.push_back({.address = u32(segment, "address", at),
                      .memory_size = u32(segment, "memory_size", at),
                      .blob = static_cast<std::size_t>(u64(segment, "blob", at)),
                      .blob_offset = u64(segment, "blob_offset", at),
                      .file_size = u32(segment, "file_size", at),
                      .flags = u32(segment, "flags", at)});
  }
  return result;
}

// Fills `app` from the top-level keys, all of which may be absent. The binding lists are replaced,
// while entry points and device writes are appended to what `app` already holds. A missing
// compiler version or host exchange leaves the current value alone. The root's own keys are not
// checked here, so refusing unknown ones is up to the caller.
void shared_records(const Json& root, Application& app) {
  if (root.contains("compiler_version")) app.compiler_version = text(root, "compiler_version", "");
  app.inputs = bindings(root, "inputs");
  app.outputs = bindings(root, "outputs");
  app.weights = bindings(root, "weights");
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
}

}  // namespace json_in

namespace {

/// Largest JSON input: a dump of a package with millions of records fits.
constexpr std::uint64_t MAX_JSON_BYTES = std::uint64_t{4} << 30;

/// Deepest nesting of arrays and objects read. Records nest six deep; a JSON
/// value is copied and printed recursively, so a document nested a hundred
/// thousand deep would overflow the stack.
constexpr std::size_t MAX_JSON_DEPTH = 64;

/// Whether the arrays and objects of `text` nest at most MAX_JSON_DEPTH deep;
/// brackets inside strings do not count. On malformed text the count can go
/// astray only after the point where the parser stops with its own error.
bool nesting_within_limit(std::span<const std::uint8_t> text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Looking at single bytes is enough for UTF-8, because the bytes of a longer character are all
    // 0x80 or above and cannot be mistaken for a quote or a bracket.
    const std::uint8_t c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The depth is raised before the comparison, so 64 open brackets pass and the 65th ends the
      // scan.
      if (++depth > MAX_JSON_DEPTH) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket with nothing open is skipped by the condition above, which keeps the
      // unsigned depth from wrapping; the parser reports it later.
      --depth;
    }
  }
  return true;
}

}  // namespace

std::expected<Json, Failure> read_json_file(const std::filesystem::path& path,
                                            const Context& context) {
  QEL_ASSIGN_OR_RETURN(auto file, read_file(path, MAX_JSON_BYTES, context));
  const auto bytes = file.bytes();
  // Tested on the raw bytes, so that a document nested too deeply is refused before any tree is
  // built from it.
  if (!nesting_within_limit(bytes)) {
    return std::unexpected(file_failure(
        path, fmt::format("arrays and objects nest more than {} deep", MAX_JSON_DEPTH)));
  }
  // The parser's exceptions end here and become a `Failure` that names the file. Field errors
  // arise only later, when the caller passes the result to `json_in`.
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& error) {
    return std::unexpected(file_failure(path, error.what()));
  }
}

// Indents by two spaces. Strings must be valid UTF-8, since `dump` throws on other bytes unless
// told to replace them.
void print_json(const Context& context, const Json& json) { context.out << json.dump(2) << '\n'; }

}  // namespace qelpkg
