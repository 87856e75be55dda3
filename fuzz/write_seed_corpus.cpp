// Writes the seed corpus of the package reader's fuzz target into the
// directory given as its argument: packages of the current writer and a few
// broken ones, each broken in one way the reader must refuse.
//
//   build/dev/fuzz/write_seed_corpus fuzz/corpus/package_read
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <qel_package/package_file.hpp>

#include "message_fixtures.hpp"
#include "sample_application.hpp"

namespace {

using qel_package::Application;
using qel_package_test::PackageBytes;

// Saves a few applications as the writer produces them, then damages freshly written bytes and
// saves each result under a name that tells the damage. The damage comes after writing, and each
// case starts from its own copy, so faults do not add up. If the writer refuses an application,
// the program ends with status 1 and the later files are not written.
std::vector<std::uint8_t> written(const Application& app) {
  auto bytes = app.write();
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().debug().c_str());
    std::exit(1);
  }
  return *bytes;
}

void save(const std::filesystem::path& dir, const std::string& name,
          const std::vector<std::uint8_t>& bytes) {
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);

  const Application sample = qel_package_test::sample_application();
  Application compressed = qel_package_test::sample_application();
  // A run of equal bytes compresses well. It lands at index 2, behind the sample's own blobs, and
  // the cases below that patch blob 2 rely on that.
  compressed.add_blob(std::vector<std::uint8_t>(1024, 0x42));
  const Application extreme = qel_package_test::extreme_application();

  save(dir, "sample.qel", written(sample));
  save(dir, "zstd_blob.qel", written(compressed));
  save(dir, "extreme_values.qel", written(extreme));

  capnp::MallocMessageBuilder builder;
  // Built by hand, not by the writer: the version is set, all other fields keep their defaults,
  // and there is no digest.
  builder.initRoot<qel_package::schema::Application>().setFormatVersion(1);
  const auto words = capnp::messageToFlatArray(builder);
  save(dir, "empty_root.qel", {words.asBytes().begin(), words.asBytes().end()});

  PackageBytes codec(written(compressed));
  codec.patch_field(codec.root().getBlobs()[2], 0, std::uint16_t{2});
  save(dir, "codec_2.qel", codec.bytes);

  PackageBytes version(written(sample));
  version.patch_field(version.root(), 0, std::uint32_t{2});
  save(dir, "version_2.qel", version.bytes);

  PackageBytes truncated(written(sample));
  // Eight bytes are one Cap'n Proto word, so the file stays word-aligned but is shorter than its
  // segment table promises.
  truncated.bytes.resize(truncated.bytes.size() - 8);
  save(dir, "truncated.qel", truncated.bytes);

  PackageBytes frame(written(compressed));
  const auto data = frame.root().getBlobs()[2].getData();
  // XOR flips a single bit, so the last byte is sure to change whatever it was, while the length
  // stays the same.
  frame.patch(data.end() - 1, static_cast<std::uint8_t>(data[data.size() - 1] ^ 0x10));
  save(dir, "zstd_flipped.qel", frame.bytes);

  PackageBytes pointer(written(sample));
  pointer.patch_pointer(pointer.root().getHostExchange().getCalls()[0], 1,
                        qel_package_test::OUT_OF_BOUNDS_LIST);
  save(dir, "call_inputs_out_of_bounds.qel", pointer.bytes);

  PackageBytes text(written(sample));
  // The byte 0xff cannot occur anywhere in UTF-8.
  text.patch(text.root().getInputs()[0].getName().begin(), std::uint8_t{0xff});
  save(dir, "name_not_utf8.qel", text.bytes);

  // The root pointer's pointer count (byte 14) one lower: the digest slot
  // falls off the root.
  PackageBytes short_root(written(sample));
  // The 8-byte segment table comes first, so the root pointer takes bytes 8 to 15 with its pointer
  // count at 14. XOR with 1 lowers only an odd count: slot 10 as the last one means 11 pointers,
  // which become 10.
  short_root.bytes[14] ^= 1;
  save(dir, "short_root.qel", short_root.bytes);

  PackageBytes no_digest(written(sample));
  // A zero word is a null pointer: here the digest slot still exists but is empty, whereas in the
  // short root the slot itself is gone.
  no_digest.patch_pointer(no_digest.root(), 10, 0);
  save(dir, "no_digest.qel", no_digest.bytes);
  return 0;
}
