// Package records as JSON and back: the form of `dump`, `pack`, `diff` and
// the build manifest. Field names are the record fields' own names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include <qel_package/package_envelope.hpp>
#include <qel_package/records.hpp>

#include "tool.hpp"

namespace qelpkg {

/// JSON objects keep their fields in the order they were written.
using Json = nlohmann::ordered_json;

/// The version of every JSON document the tool prints, in its "format"
/// field; a reader of such a document refuses another version.
inline constexpr int JSON_DOCUMENT_FORMAT = 1;

/// `fields` (an object) behind a leading "format" field.
[[nodiscard]] Json json_document(Json fields);

/// The document `--json` prints for a failure: {"format", "ok": false, "error"}.
[[nodiscard]] Json json_failure(const Failure& failure);

/// Runs `body`; when `json` is set, a failure also prints `json_failure` on
/// the standard output before it is reported on the error stream.
[[nodiscard]] Outcome with_json_failure(bool json, const Context& context,
                                        const std::function<Outcome()>& body);

/// Reports a file a command wrote: "wrote <output> <digest>", or with `json`
/// the document {"format", "ok": true, "output", "digest"} followed by the
/// fields of `extra`. Nothing for the standard output ("-"), which carries
/// the data itself.
void report_written(const Context& context, bool json, const std::filesystem::path& output,
                    std::string_view digest, Json extra = Json::object());

/// The records of `app`; each blob as its hex digest and size only.
[[nodiscard]] Json application_json(const qel_package::Application& app);

/// `application_json` with the envelope: the document's "format", format version, producer, stored
/// digest (null when absent), and each blob's codec and stored size.
[[nodiscard]] Json dump_json(const qel_package::Application& app,
                             const qel_package::PackageEnvelope& envelope);

/// One host call's slices and batch ends as JSON (shared with `plan`).
[[nodiscard]] Json host_slices_json(const std::vector<qel_package::HostSlice>& slices);

/// A field that is missing, mistyped or out of range; `message` names it by
/// its path, for example "tiles[2].segments[0].address: expected ...".
struct JsonError {
  std::string message;
};

/// Typed reading of JSON fields; every function throws `JsonError`.
namespace json_in {

/// `object` must be an object with no field outside `allowed`.
void check_keys(const Json& object, std::initializer_list<std::string_view> allowed,
                const std::string& path);
/// The field `key` of `object`, which must be present.
[[nodiscard]] const Json& member(const Json& object, std::string_view key, const std::string& path);
/// The field as an unsigned integer that fits 32 or 64 bits.
[[nodiscard]] std::uint32_t u32(const Json& object, std::string_view key, const std::string& path);
[[nodiscard]] std::uint64_t u64(const Json& object, std::string_view key, const std::string& path);
/// The field as a string.
[[nodiscard]] std::string text(const Json& object, std::string_view key, const std::string& path);
/// The field as an array (empty when `optional` and the field is missing).
[[nodiscard]] const Json& array(const Json& object, std::string_view key, const std::string& path,
                                bool optional = false);
/// 64 lowercase hexadecimal digits as a digest.
[[nodiscard]] qel_package::Digest digest(const Json& object, std::string_view key,
                                         const std::string& path);

/// Reads the segments of one tile.
[[nodiscard]] std::vector<qel_package::Segment> segments(const Json& tile, const std::string& path);

/// Reads the records of `root` that are neither blobs nor tiles into `app`:
/// compiler version, bindings, host exchange, entry points and configuration
/// writes. A missing field keeps the record's default.
void shared_records(const Json& root, qel_package::Application& app);

}  // namespace json_in

/// `digest` parsed from its 64-digit hex form, or nothing.
[[nodiscard]] std::optional<qel_package::Digest> parse_hex_digest(std::string_view text);

/// Parses the JSON file at `path`; a syntax error names the file and position.
/// Arrays and objects nested more than 64 deep are refused before parsing.
[[nodiscard]] std::expected<Json, Failure> read_json_file(const std::filesystem::path& path,
                                                          const Context& context);

/// Prints `json` as one indented document and a newline.
void print_json(const Context& context, const Json& json);

}  // namespace qelpkg
