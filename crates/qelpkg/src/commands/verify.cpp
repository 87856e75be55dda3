// `verify PKG`: reads with every check on and says whether the package passes;
// optionally that its digest is a given one, that the file is the canonical
// encoding, and that a detached signature of it verifies.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_package/canonical.hpp>
#include <qel_package/digest.hpp>
#include <qel_package/mapping.hpp>
#include <qel_package/package_envelope.hpp>
#include <qel_package/signature.hpp>

#include <qel_internal/try.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../package_input.hpp"
#include "../progress.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

/// Version of verify's JSON document.
constexpr int JSON_FORMAT = 1;

/// Largest public key file read: a PEM Ed25519 key takes about 110 bytes.
constexpr std::uint64_t MAX_KEY_BYTES = std::uint64_t{64} << 10;

struct Options {
  std::string package;
  bool no_validate = false;
  bool strict = false;
  std::string expect;
  std::string key;
  std::string signature;
  bool json = false;
};

// The library names its C++ option for a message without a digest; a user
// of the tool seals the message instead. Only when viewing with that option
// succeeds is the missing digest the whole fault.
Failure read_failure(const PackageInput& input, qel_package::ViewOptions options,
                     const qel_package::PackageError& error) {
  options.read.allow_missing_digest = true;
  options.read.progress = {};
  if (view_input(input, options)) {
    return file_failure(input.path,
                        "invalid package: the message has no digest, as one encoded by hand; "
                        "`qelpkg seal IN -o OUT` makes it a package");
  }
  return package_failure(input.path, error);
}

// The package viewed with every blob verified; its application digest.
std::expected<qel_package::Digest, Failure> read_package(const Options& options,
                                                         const qel_package::ReadOptions& read,
                                                         const Context& context) {
  const std::filesystem::path path = options.package;
  // Reading and verifying are one stretch of the progress line, as in
  // `view_package`.
  std::error_code unknown_size;
  const std::uintmax_t size = std::filesystem::file_size(path, unknown_size);
  Progress progress(context, path.filename().string(), unknown_size ? 0 : size);
  QEL_ASSIGN_OR_RETURN(auto input, open_package_input(path, context));
  progress.stage(read.validate ? "verifying and checking" : "verifying");
  const qel_package::ViewOptions view_options{.read = progress.track(read)};
  auto view = view_input(input, view_options);
  if (!view) return std::unexpected(read_failure(input, view_options, view.error()));
  if (options.strict) {
    // The canonical encoding is checked on the bytes the view checked.
    if (auto canonical = qel_package::check_canonical(view->message(), read); !canonical) {
      return std::unexpected(package_failure(path, canonical.error()));
    }
  }
  return view->digest();
}

// A refused key or signature is not an invalid package: its text alone.
Failure key_failure(const std::filesystem::path& path, const qel_package::PackageError& error) {
  if (const auto* invalid = std::get_if<qel_package::PackageError::Invalid>(&error.kind())) {
    return file_failure(path, invalid->text);
  }
  return package_failure(path, error);
}

std::expected<void, Failure> check_signature(const Options& options,
                                             const qel_package::Digest& digest,
                                             const Context& context) {
  const std::filesystem::path signature_path =
      options.signature.empty() ? options.package + ".sig" : options.signature;
  QEL_ASSIGN_OR_RETURN(auto signature, read_file(signature_path, MAX_KEY_BYTES, context));
  QEL_ASSIGN_OR_RETURN(auto key, read_file(options.key, MAX_KEY_BYTES, context));
  const auto text = [](const FileBytes& file) {
    return std::string_view(reinterpret_cast<const char*>(file.bytes().data()),
                            file.bytes().size());
  };
  if (auto verified = qel_package::verify_signature(digest, text(signature), text(key));
      !verified) {
    return std::unexpected(key_failure(signature_path, verified.error()));
  }
  return {};
}

Outcome verify(const Options& options, const Context& context) {
  qel_package::ReadOptions read;
  read.validate = !options.no_validate;
  QEL_ASSIGN_OR_RETURN(const auto application_digest, read_package(options, read, context));
  // The reader compared the stored digest with the records', so this is both.
  const std::string digest = qel_package::hex_digest(application_digest);
  if (!options.expect.empty() && digest != options.expect) {
    return std::unexpected(file_failure(
        options.package,
        fmt::format("the application digest is {}, not the expected {}", digest, options.expect)));
  }
  if (!options.key.empty()) QEL_TRY(check_signature(options, application_digest, context));
  if (options.json) {
    print_json(context, {{"format", JSON_FORMAT},
                         {"ok", true},
                         {"digest", digest},
                         {"validated", read.validate},
                         {"strict", options.strict},
                         {"signature_verified", !options.key.empty()}});
  } else {
    context.out << "ok " << digest << '\n';
  }
  return EXIT_OK;
}

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file")->required();
  command.add_flag("--no-validate", options->no_validate,
                   "Check blob and package digests only, not the records' consistency");
  command.add_flag("--strict", options->strict,
                   "Also require the file to be exactly the encoding this library writes");
  command.add_option("--expect", options->expect,
                     "Fail unless the application digest is HEX (64 hex digits)");
  command.add_option("--key", options->key,
                     "Check the package's signature with this Ed25519 public key (PEM)");
  command.add_option("--signature", options->signature,
                     "The signature file to check with --key (default: PKG.sig)");
  command.add_flag("--json", options->json, "Print one JSON document");
  return [options, &context]() -> Outcome {
    std::string& expect = options->expect;
    std::transform(expect.begin(), expect.end(), expect.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!expect.empty() && (expect.size() != 64 ||
                            expect.find_first_not_of("0123456789abcdef") != std::string::npos)) {
      return usage("--expect takes an application digest of 64 hex digits, not \"" +
                   options->expect + "\"");
    }
    if (!options->signature.empty() && options->key.empty()) {
      return usage("--signature needs --key, the public key that checks it");
    }
    Outcome outcome = verify(*options, context);
    if (!outcome && options->json) {
      print_json(context,
                 {{"format", JSON_FORMAT}, {"ok", false}, {"error", outcome.error().message}});
    }
    return outcome;
  };
}

}  // namespace

const CommandSpec VERIFY_COMMAND{
    "verify", "Check a package: blob digests, package digest, consistency", declare};

}  // namespace qelpkg
