/*
 * Loads package files for the tool's commands, either decoded whole or as a view, and writes
 * packages out. Decoding reads the file into owned memory and hands those bytes to the library.
 * Viewing first settles whether the library opens the path or the tool reads the bytes itself,
 * then builds the view from that choice. Either result keeps its input beside the decoded object,
 * and an envelope is read from such a result without opening the path again. Library errors come
 * back as failures that name the path.
 */
#include "package_input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <qel_internal/try.hpp>
#include <qel_package/mapping.hpp>

#include "progress.hpp"

namespace qelpkg {

std::expected<LoadedPackage, Failure> load_package(const std::filesystem::path& path,
                                                   const qel_package::ReadOptions& options,
                                                   const Context& context) {
  // Reading and decoding are one stretch of the progress line: decoding is
  // expected to cost what reading does until the reader reports its blobs.
  std::error_code unknown_size;
  // Feeds only the progress line. Where the size cannot be told, the error code is set instead of
  // an exception thrown, the total becomes 0, and the read below reports any real failure.
  const std::uintmax_t size = std::filesystem::file_size(path, unknown_size);
  Progress progress(context, path.filename().string(), unknown_size ? 0 : size);
  QEL_ASSIGN_OR_RETURN(auto file,
                       read_file(path, qel_package::MAX_PACKAGE_BYTES, context, "package file"));
  progress.stage(options.validate ? "decoding and checking" : "decoding");
  auto app = qel_package::Application::read(file.bytes(), progress.track(options));
  if (!app) return std::unexpected(package_failure(path, app.error()));
  // Moving `file` passes on its heap block without relocating it, so addresses inside the bytes
  // stay the same in the result.
  return LoadedPackage{.file = std::move(file), .app = std::move(*app)};
}

std::expected<PackageInput, Failure> open_package_input(const std::filesystem::path& path,
                                                        const Context& context) {
  struct stat status {};
  // "-" is ruled out first, so it means the standard input even if a file of that name exists. A
  // missing, unreadable or non-regular path falls through to `read_file`.
  if (!is_standard_stream(path) && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
      ::access(path.c_str(), R_OK) == 0) {
    return PackageInput{.path = path, .mapped = true, .bytes = {}};
  }
  // The tool's own reading gives its errors, and takes the standard input.
  QEL_ASSIGN_OR_RETURN(auto bytes,
                       read_file(path, qel_package::MAX_PACKAGE_BYTES, context, "package file"));
  return PackageInput{.path = path, .mapped = false, .bytes = std::move(bytes)};
}

std::expected<qel_package::PackageView, qel_package::PackageError> view_input(
    const PackageInput& input, const qel_package::ViewOptions& options) {
  // `over` is given a span into `input.bytes`, not ownership, so `input` must outlive whatever
  // still refers to those bytes; `view_package` returns both together.
  return input.mapped ? qel_package::PackageView::open(input.path, options)
                      : qel_package::PackageView::over(input.bytes.bytes(), options);
}

std::expected<ViewedPackage, Failure> view_package(const std::filesystem::path& path,
                                                   const qel_package::ViewOptions& options,
                                                   const Context& context) {
  std::error_code unknown_size;
  const std::uintmax_t size = std::filesystem::file_size(path, unknown_size);
  Progress progress(context, path.filename().string(), unknown_size ? 0 : size);
  QEL_ASSIGN_OR_RETURN(auto input, open_package_input(path, context));
  progress.stage(options.verify_on_demand ? "reading records" : "verifying");
  // The caller's options are const, so a copy carries the progress-tracking read options.
  qel_package::ViewOptions tracked = options;
  tracked.read = progress.track(options.read);
  auto view = view_input(input, tracked);
  if (!view) return std::unexpected(package_failure(path, view.error()));
  return ViewedPackage{.input = std::move(input), .view = std::move(*view)};
}

std::expected<qel_package::PackageEnvelope, Failure> load_envelope(
    const std::filesystem::path& path, const ViewedPackage& package) {
  auto envelope = qel_package::read_package_envelope(package.view.message());
  if (!envelope) return std::unexpected(package_failure(path, envelope.error()));
  return std::move(*envelope);
}

std::expected<qel_package::PackageEnvelope, Failure> load_envelope(
    const std::filesystem::path& path, const LoadedPackage& package) {
  auto envelope = qel_package::read_package_envelope(package.file.bytes());
  if (!envelope) return std::unexpected(package_failure(path, envelope.error()));
  return std::move(*envelope);
}

std::expected<void, Failure> write_package(const qel_package::Application& app,
                                           const std::filesystem::path& path,
                                           const qel_package::WriteOptions& options) {
  // Refuses a terminal or a non-regular target before the package is encoded.
  QEL_TRY(check_output(path));
  if (is_standard_stream(path)) {
    // Encoded fully in memory first, so an encoding error surfaces before any byte reaches the
    // standard output.
    auto bytes = app.write(options);
    if (!bytes) return std::unexpected(output_failure(path, bytes.error()));
    return write_file(path, *bytes);
  }
  if (auto written = app.write(path, options); !written) {
    return std::unexpected(output_failure(path, written.error()));
  }
  return {};
}

qel_package::ReadOptions inspection_options() {
  qel_package::ReadOptions options;
  // With this off, `load_package` announces its stage as "decoding" alone.
  options.validate = false;
  options.allow_missing_digest = true;
  return options;
}

}  // namespace qelpkg
