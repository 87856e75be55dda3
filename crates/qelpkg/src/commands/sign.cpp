// `sign PKG --key KEY.pem [-o PKG.sig]`: a detached Ed25519 signature over
// the application digest, in the library's signature file format.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <qel_package/digest.hpp>
#include <qel_package/signature.hpp>

#include <qel_internal/try.hpp>

#include "../commands.hpp"
#include "../files.hpp"
#include "../package_input.hpp"
#include "../records_json.hpp"

namespace qelpkg {
namespace {

/// Version of sign's JSON document.
constexpr int JSON_FORMAT = 1;

/// Largest private key file read: a PEM Ed25519 key takes about 120 bytes.
constexpr std::size_t MAX_KEY_BYTES = std::size_t{64} << 10;

struct Options {
  std::string package;
  std::string key;
  // Empty stands for the package path with `.sig` appended, filled in by `sign`.
  std::string output;
  // Lifts only the mode test of `read_private_key`; the tests for a regular file and for size
  // still apply.
  bool allow_readable_key = false;
  bool json = false;
};

/// Key text that is wiped when it goes.
class Secret {
 public:
  Secret() = default;
  // With the copies deleted and no move declared, the text can't pass to a second object that
  // would need its own wiping. Functions take a `Secret` by reference.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // `explicit_bzero` is not dropped as a dead store the way a plain `memset` before destruction
  // may be. It covers `size()` bytes, not the capacity, so whoever shortens `text` must first
  // clear the part cut off.
  ~Secret() { explicit_bzero(text.data(), text.size()); }
  std::string text;
};

Failure errno_failure(const std::string& path, int error) {
  return package_failure(path, qel_package::PackageError::io_errno(error));
}

// Reads the private key at `path`, refusing a file that other users may
// read or change, as ssh does, unless `allow_readable` says so.
std::expected<void, Failure> read_private_key(const std::string& path, bool allow_readable,
                                              Secret& key) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular file
  // test below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_failure(path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  // Asking the descriptor rather than the path means that type, mode and size are those of the
  // very file read below.
  if (::fstat(fd, &status) != 0) return std::unexpected(errno_failure(path, errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(file_failure(path, "not a regular file"));
  const unsigned mode = status.st_mode & 07777;
  // The mask keeps the group and other bits: 0640 & 077 is 040 and is refused, 0600 & 077 is 0 and
  // passes.
  if ((mode & 077) != 0 && !allow_readable) {
    return std::unexpected(file_failure(
        path, fmt::format("the private key is open to other users (mode {:04o}); make it yours "
                          "alone (chmod 600 {}) or pass --allow-readable-key",
                          mode, path)));
  }
  if (static_cast<std::uint64_t>(status.st_size) > MAX_KEY_BYTES) {
    return std::unexpected(
        file_failure(path, fmt::format("the key file has {} bytes, more than the {} of a key file",
                                       status.st_size, MAX_KEY_BYTES)));
  }
  // One byte more than the limit makes growth after `fstat` visible: a file of 65536 bytes leaves
  // `done` at the limit, a longer one takes it to 65537. Taking the full size at once also means
  // the string never reallocates while it holds key bytes, which would leave an unwiped copy
  // behind.
  key.text.resize(MAX_KEY_BYTES + 1);
  std::size_t done = 0;
  while (done < key.text.size()) {
    const ssize_t got = ::read(fd, key.text.data() + done, key.text.size() - done);
    if (got < 0) {
      // A signal before any byte arrived is no failure; the same read is tried again. Short reads
      // just move `done` on.
      if (errno == EINTR) continue;
      return std::unexpected(errno_failure(path, errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done > MAX_KEY_BYTES) {
    return std::unexpected(file_failure(path, "the key file grew while it was read"));
  }
  // This must come before the `resize`, since the destructor wipes only up to the shortened size.
  // The early returns above leave the full size, so there the destructor covers the whole buffer.
  explicit_bzero(key.text.data() + done, key.text.size() - done);
  key.text.resize(done);
  return {};
}

// A refused key or signature is not an invalid package: its text alone.
Failure key_failure(const std::filesystem::path& path, const qel_package::PackageError& error) {
  if (const auto* invalid = std::get_if<qel_package::PackageError::Invalid>(&error.kind())) {
    return file_failure(path, invalid->text);
  }
  return package_failure(path, error);
}

Outcome sign(const Options& options, const Context& context) {
  // Only a package that passes every check is signed.
  QEL_ASSIGN_OR_RETURN(auto package, load_package(options.package, {}, context));
  const qel_package::Digest digest = package.app.build_digest();
  Secret key;
  QEL_TRY(read_private_key(options.key, options.allow_readable_key, key));
  auto signature = qel_package::sign_digest(digest, key.text);
  // The digest comes from a package already loaded, so a failure here is reported against the
  // key's path.
  if (!signature) return std::unexpected(key_failure(options.key, signature.error()));
  // `app.qel` gives `app.qel.sig`, the same default `verify` looks for when it has no --signature.
  // Nothing is written until signing has succeeded.
  const std::string output = options.output.empty() ? options.package + ".sig" : options.output;
  QEL_TRY(write_file(output, std::span(reinterpret_cast<const std::uint8_t*>(signature->data()),
                                       signature->size())));
  const std::string hex = qel_package::hex_digest(digest);
  if (options.json) {
    print_json(context, {{"format", JSON_FORMAT}, {"output", output}, {"digest", hex}});
  } else {
    context.out << "signed " << hex << " in " << output << '\n';
  }
  return EXIT_OK;
}

std::function<Outcome()> declare(CLI::App& command, const Context& context) {
  auto options = std::make_shared<Options>();
  command.add_option("PKG", options->package, "Package file")->required();
  command.add_option("--key", options->key, "Ed25519 private key (PEM), readable by you alone")
      ->required();
  command.add_option("-o,--output", options->output, "Signature file (default: PKG.sig)");
  command.add_flag("--allow-readable-key", options->allow_readable_key,
                   "Use a private key file that other users may read");
  command.add_flag("--json", options->json, "Print one JSON document");
  // The command line is parsed after `declare` returns, so the shared pointer keeps alive the
  // fields the parser fills. `context` is held by reference and must outlive the returned
  // function.
  return [options, &context]() -> Outcome { return sign(*options, context); };
}

}  // namespace

const CommandSpec SIGN_COMMAND{
    "sign", "Write a detached Ed25519 signature of the application digest", declare};

}  // namespace qelpkg
