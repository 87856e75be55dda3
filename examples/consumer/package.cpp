// A program outside the project that writes a package with qel::package and
// reads it back; built with its own Cap'n Proto schema when it has one.
#include <cstdint>
#include <cstdio>
#include <vector>

#include <qel/version.hpp>
#include <qel_package/package_file.hpp>
#include <qel_package/records.hpp>

#ifdef QEL_CONSUMER_NOTE
#include <capnp/message.h>

#include "note.capnp.h"
#endif

int main() {
  qel_package::Application app;
  app.add_blob(std::vector<std::uint8_t>(4096, 0x11));
  const auto bytes = app.write();
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().debug().c_str());
    return 1;
  }
  const auto read = qel_package::Application::read(*bytes);
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().debug().c_str());
    return 1;
  }
#ifdef QEL_CONSUMER_NOTE
  capnp::MallocMessageBuilder message;
  auto note = message.initRoot<Note>();
  note.setSize(bytes->size());
  std::printf("note of %llu bytes\n", static_cast<unsigned long long>(note.getSize()));
#endif
  std::printf("qel %.*s: a package of %zu bytes\n", static_cast<int>(qel::version().size()),
              qel::version().data(), bytes->size());
  return *read == app ? 0 : 1;
}
