#include "package_input.hpp"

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
  const std::uintmax_t size = std::filesystem::file_size(path, unknown_size);
  Progress progress(context, path.filename().string(), unknown_size ? 0 : size);
  QEL_ASSIGN_OR_RETURN(auto file,
                       read_file(path, qel_package::MAX_PACKAGE_BYTES, context, "package file"));
  progress.stage(options.validate ? "decoding and checking" : "decoding");
  auto app = qel_package::Application::read(file.bytes(), progress.track(options));
  if (!app) return std::unexpected(package_failure(path, app.error()));
  return LoadedPackage{.file = std::move(file), .app = std::move(*app)};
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
  QEL_TRY(check_output(path));
  if (is_standard_stream(path)) {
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
  options.validate = false;
  options.allow_missing_digest = true;
  return options;
}

}  // namespace qelpkg
