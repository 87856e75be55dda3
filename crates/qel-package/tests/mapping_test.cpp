/*
 * Tests the mapping between the package's records and their Cap'n Proto form in both directions,
 * on messages built in memory. A message is filled by the write functions, optionally damaged
 * through its builder, flattened into a copy and then read back with the read functions. Damage
 * therefore has to be done before the copy is taken. Intact messages must give back equal records,
 * and null pointers must read as empty values. Damaged ones must give the error of the field that
 * is fetched first, which two tables of cases and a last test on two calls check.
 */
#include <qel_package/mapping.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "message_fixtures.hpp"
#include "qel_test_support.hpp"

namespace qel_package {
namespace {

using qel_package_test::break_pointer;
using qel_package_test::MAX32;
using qel_package_test::OUT_OF_BOUNDS_LIST;
using qel_package_test::STRUCT_POINTER;
using qel_test::HoldsError;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsValue;

// Pointer slots, in ordinal order of each struct's pointer fields.
constexpr unsigned TILE_SEGMENTS = 0;
// A slot is an index into the pointer section of its struct, so these numbers must follow the
// schema: a wrong one would damage a different field from the one a case names.
constexpr unsigned BINDING_NAME = 0, BINDING_DTYPE = 1, BINDING_SHAPE = 2, BINDING_SLICES = 3;
constexpr unsigned HOST_PAGES = 0, HOST_ATTACH_ORDER = 1, HOST_CALLS = 2;
constexpr unsigned CALL_NAME = 0, CALL_INPUTS = 1, CALL_OUTPUTS = 2, CALL_INPUT_BATCH_ENDS = 3,
                   CALL_OUTPUT_BATCH_ENDS = 4;

// A message whose root holds the extreme records, written by the mapping;
// a test may break it through `root` before reading it back.
class MappedMessage {
 public:
  // Members are initialised in declaration order, so `root` and the three record fields are ready
  // when this body runs. Cap'n Proto lists get their length when they are initialised, hence each
  // list is sized from its vector before the write function fills it.
  MappedMessage() {
    write_tiles(root.initTiles(static_cast<capnp::uint>(tiles.size())), tiles);
    write_bindings(root.initInputs(static_cast<capnp::uint>(bindings.size())), bindings);
    write_host_exchange(root.initHostExchange(), host);
  }

  // The root of the message as a reader sees it, from a copy of its words.
  schema::Application::Reader read() {
    // The copy holds the message as it is now; later changes through `root` do not reach it. A
    // further call replaces both the words and the reader, so a root obtained earlier must not be
    // used after it.
    words_ = capnp::messageToFlatArray(builder_);
    reader_.emplace(words_.asPtr(), capnp_reader_options());
    return reader_->getRoot<schema::Application>();
  }

  // The records as written, kept public so that a test can compare what it reads back with them.
  const std::vector<TileImage> tiles = qel_package_test::extreme_tiles();
  const std::vector<Binding> bindings = qel_package_test::extreme_bindings();
  const HostExchange host = qel_package_test::extreme_host_exchange();

 private:
  capnp::MallocMessageBuilder builder_;
  kj::Array<capnp::word> words_;
  // Empty until `read` has words to give it. It points into `words_` without copying, and being
  // declared after it, is destroyed before it.
  std::optional<capnp::FlatArrayMessageReader> reader_;

 public:
  // Declared after the builder it points into.
  schema::Application::Builder root = builder_.initRoot<schema::Application>();
};

// Overwrites the text from its start with no length check: `bytes` must not be longer than the
// size passed to the init call, such as 3 for "ab\xff". Writing raw bytes is what lets a case
// store text that is not UTF-8.
void set_text_bytes(capnp::Text::Builder text, std::string_view bytes) {
  std::memcpy(text.begin(), bytes.data(), bytes.size());
}

TEST(Mapping, ReadsBackEveryFieldInOrder) {
  MappedMessage message;
  const auto root = message.read();
  EXPECT_THAT(read_tiles(root.getTiles()), HoldsValue(message.tiles));
  EXPECT_THAT(read_bindings(root.getInputs()), HoldsValue(message.bindings));
  EXPECT_THAT(read_host_exchange(root.getHostExchange()), HoldsValue(message.host));
  // The index field holds the record's index as it is, zero-extended on reading.
  EXPECT_EQ(root.getTiles()[0].getSegments()[0].getBlobIndex(), 7u);
}

TEST(Mapping, BlobIndexBeyond32BitsNeverAliasesAnotherBlob) {
  // Where size_t has only 32 bits no such index can exist, and the test passes without checking
  // anything.
  if constexpr (sizeof(std::size_t) > sizeof(std::uint32_t)) {
    capnp::MallocMessageBuilder builder;
    auto tile = qel_package_test::extreme_tile();
    tile.segments[0].blob = std::size_t{1} << 32;  // would truncate to blob 0
    auto tiles = builder.initRoot<schema::Application>().initTiles(1);
    write_tiles(tiles, std::span(&tile, 1));
    // The low 32 bits of the index are all zero, so a plain cast would give 0; the writer is
    // expected to store the largest 32-bit value instead.
    EXPECT_EQ(tiles[0].getSegments()[0].getBlobIndex(), MAX32);
  }
}

TEST(Mapping, NullPointersReadAsEmpty) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<schema::Application>();
  // One element in each list, with nothing set inside: numbers are zero and the pointers to names,
  // shapes, segments and the like are null.
  root.initTiles(1);
  root.initInputs(1);
  root.initHostExchange().initCalls(1);
  const auto reader = root.asReader();

  EXPECT_THAT(read_tiles(reader.getTiles()), HoldsValue(std::vector{TileImage{0, 0, 0, 0, {}}}));
  EXPECT_THAT(read_bindings(reader.getInputs()), HoldsValue(std::vector{Binding{}}));
  EXPECT_THAT(read_bindings(reader.getWeights()), HoldsValue(std::vector<Binding>{}));
  HostExchange host;
  host.calls.push_back(HostCall{});
  EXPECT_THAT(read_host_exchange(reader.getHostExchange()), HoldsValue(host));

  // Here the outer pointers are null too: the tile list and the host exchange were never
  // initialised.
  capnp::MallocMessageBuilder empty;
  const auto unset = empty.initRoot<schema::Application>().asReader();
  EXPECT_THAT(read_tiles(unset.getTiles()), HoldsValue(std::vector<TileImage>{}));
  EXPECT_THAT(read_host_exchange(unset.getHostExchange()), HoldsValue(HostExchange{}));
}

// Selects the read function that `outcome` runs on the damaged message.
enum class Reader { Tiles, Bindings, HostExchange };

struct FailureCase {
  std::string_view name;
  Reader reader;
  std::function<void(schema::Application::Builder)> corrupt;
  // For text, `valid_up_to` counts the good bytes before the fault. In "ab\xff" it is 2, and the
  // bad byte has length 1; in "f\xe2\x82" it is 1, and the length is None because the text ends
  // inside a three-byte character.
  std::string_view error;  // part of the debug rendering of the expected error
};

// clang-format off
const FailureCase FAILURE_CASES[] = {
    {"segments of the second tile", Reader::Tiles,
     [](auto root) { break_pointer(root.getTiles()[1], TILE_SEGMENTS, OUT_OF_BOUNDS_LIST); },
     "Capnp(Error { kind: Failed, description: \"expected boundsCheck"},
    {"binding name pointer", Reader::Bindings,
     [](auto root) { break_pointer(root.getInputs()[1], BINDING_NAME, STRUCT_POINTER); },
     "where text was expected"},
    {"binding name not UTF-8", Reader::Bindings,
     [](auto root) { set_text_bytes(root.getInputs()[1].initName(3), "ab\xff"); },
     "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
    {"binding dtype not UTF-8 after a valid name", Reader::Bindings,
     [](auto root) { set_text_bytes(root.getInputs()[1].initDtype(3), "f\xe2\x82"); },
     "Utf8(Utf8Error { valid_up_to: 1, error_len: None })"},
    {"binding name before its shape", Reader::Bindings,
     [](auto root) {
       // A lone continuation byte, invalid at offset 0. The shape of the same binding is broken as
       // well, so the expected UTF-8 error also shows that the name is read first.
       set_text_bytes(root.getInputs()[0].initName(1), "\x80");
       break_pointer(root.getInputs()[0], BINDING_SHAPE, OUT_OF_BOUNDS_LIST);
     },
     "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
    {"binding dtype pointer", Reader::Bindings,
     [](auto root) { break_pointer(root.getInputs()[0], BINDING_DTYPE, OUT_OF_BOUNDS_LIST); },
     "list pointer of non-bytes where text was expected"},
    {"binding shape", Reader::Bindings,
     [](auto root) { break_pointer(root.getInputs()[0], BINDING_SHAPE, OUT_OF_BOUNDS_LIST); },
     "out-of-bounds list pointer"},
    {"binding slices", Reader::Bindings,
     [](auto root) { break_pointer(root.getInputs()[1], BINDING_SLICES, STRUCT_POINTER); },
     "Capnp("},
    {"host pages", Reader::HostExchange,
     [](auto root) { break_pointer(root.getHostExchange(), HOST_PAGES, OUT_OF_BOUNDS_LIST); },
     "out-of-bounds list pointer"},
    {"host attach order", Reader::HostExchange,
     [](auto root) { break_pointer(root.getHostExchange(), HOST_ATTACH_ORDER, STRUCT_POINTER); },
     "Capnp("},
    {"host calls", Reader::HostExchange,
     [](auto root) { break_pointer(root.getHostExchange(), HOST_CALLS, OUT_OF_BOUNDS_LIST); },
     "out-of-bounds list pointer"},
    {"call name not UTF-8", Reader::HostExchange,
     [](auto root) { set_text_bytes(root.getHostExchange().getCalls()[1].initName(2), "\xc0\xaf"); },
     "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
    {"call outputs", Reader::HostExchange,
     [](auto root) {
       break_pointer(root.getHostExchange().getCalls()[0], CALL_OUTPUTS, OUT_OF_BOUNDS_LIST);
     },
     "out-of-bounds list pointer"},
    {"call input batch ends", Reader::HostExchange,
     [](auto root) {
       // The second call is damaged here, so the reader has to get through an intact first call
       // before it meets the fault.
       break_pointer(root.getHostExchange().getCalls()[1], CALL_INPUT_BATCH_ENDS, STRUCT_POINTER);
     },
     "Capnp("},
    {"call output batch ends", Reader::HostExchange,
     [](auto root) {
       break_pointer(root.getHostExchange().getCalls()[0], CALL_OUTPUT_BATCH_ENDS,
                     OUT_OF_BOUNDS_LIST);
     },
     "out-of-bounds list pointer"},
};
// clang-format on

// The debug rendering of what `reader` returns for the message behind `root`:
// its error, or "ok".
std::string outcome(Reader reader, schema::Application::Reader root) {
  // Generic because the three read functions return different value types. No expected text in the
  // tables occurs in "ok", so a read that wrongly succeeds fails its test.
  const auto rendered = [](const auto& result) {
    return result ? std::string("ok") : result.error().debug();
  };
  switch (reader) {
    case Reader::Tiles: return rendered(read_tiles(root.getTiles()));
    case Reader::Bindings: return rendered(read_bindings(root.getInputs()));
    case Reader::HostExchange: return rendered(read_host_exchange(root.getHostExchange()));
  }
  // Reached only with a value outside the enumerators.
  return "no such reader";
}

TEST(Mapping, ReadFailureComesFromTheFirstFetchThatMeetsIt) {
  for (const FailureCase& c : FAILURE_CASES) {
    SCOPED_TRACE(c.name);
    // A new message for each case, so damage does not carry over to the next one.
    MappedMessage message;
    c.corrupt(message.root);
    EXPECT_THAT(outcome(c.reader, message.read()), ::testing::HasSubstr(std::string(c.error)));
  }
}

// The pointer fields of one struct in the order in which its reader fetches them.
struct FetchOrder {
  std::string_view name;
  Reader reader;
  std::function<void(schema::Application::Builder, unsigned slot, std::uint64_t pointer)> corrupt;
  // The order under test: each slot must be fetched before the one after it.
  std::vector<unsigned> slots;
};

const FetchOrder FETCH_ORDERS[] = {
    {"binding",
     Reader::Bindings,
     [](auto root, unsigned slot, std::uint64_t pointer) {
       break_pointer(root.getInputs()[0], slot, pointer);
     },
     {BINDING_NAME, BINDING_DTYPE, BINDING_SHAPE, BINDING_SLICES}},
    {"host exchange",
     Reader::HostExchange,
     [](auto root, unsigned slot, std::uint64_t pointer) {
       break_pointer(root.getHostExchange(), slot, pointer);
     },
     {HOST_PAGES, HOST_ATTACH_ORDER, HOST_CALLS}},
    {"host call",
     Reader::HostExchange,
     [](auto root, unsigned slot, std::uint64_t pointer) {
       break_pointer(root.getHostExchange().getCalls()[0], slot, pointer);
     },
     {CALL_NAME, CALL_INPUTS, CALL_OUTPUTS, CALL_INPUT_BATCH_ENDS, CALL_OUTPUT_BATCH_ENDS}},
};

// With two fields of one struct malformed in two different ways, the error
// is the one of the field fetched first.
TEST(Mapping, FieldsOfOneStructAreFetchedInTheirOrder) {
  for (const FetchOrder& order : FETCH_ORDERS) {
    // Neighbouring pairs are enough to fix the whole order: the five slots of a host call give the
    // pairs 0-1, 1-2, 2-3 and 3-4. Adding 1 to `i`, rather than subtracting from the size, keeps
    // the bound right for an empty list.
    for (std::size_t i = 0; i + 1 < order.slots.size(); ++i) {
      SCOPED_TRACE(std::string(order.name) + " pointer " + std::to_string(order.slots[i]) +
                   " before " + std::to_string(order.slots[i + 1]));
      MappedMessage message;
      order.corrupt(message.root, order.slots[i], STRUCT_POINTER);
      order.corrupt(message.root, order.slots[i + 1], OUT_OF_BOUNDS_LIST);
      // Only the struct pointer in the earlier slot gives this text. Had the later slot been
      // fetched first, the error would speak of an out-of-bounds list pointer or, for a text
      // field, of a list pointer of non-bytes.
      EXPECT_THAT(outcome(order.reader, message.read()), ::testing::HasSubstr("non-list pointer"));
    }
  }
}

// The second call's `inputs` is malformed; when the first call's `name` is
// malformed too, that earlier fetch is the one reported.
TEST(Mapping, EarlierCallFailureTakesPrecedence) {
  const auto second_inputs = [](schema::Application::Builder root) {
    break_pointer(root.getHostExchange().getCalls()[1], CALL_INPUTS, OUT_OF_BOUNDS_LIST);
  };
  const auto first_name = [](schema::Application::Builder root) {
    break_pointer(root.getHostExchange().getCalls()[0], CALL_NAME, STRUCT_POINTER);
  };

  // Each fault is first tried alone, to show that both are detected and that their errors differ.
  MappedMessage inputs_only;
  second_inputs(inputs_only.root);
  const auto inputs_error = read_host_exchange(inputs_only.read().getHostExchange());
  EXPECT_THAT(inputs_error, HoldsErrorContaining("Capnp(Error { kind: Failed"));
  EXPECT_THAT(inputs_error, HoldsErrorContaining("out-of-bounds list pointer"));

  MappedMessage name_only;
  first_name(name_only.root);
  const auto name_error = read_host_exchange(name_only.read().getHostExchange());
  // The last check takes the error out of this result, so the test must stop here if there is
  // none.
  ASSERT_FALSE(name_error.has_value());
  EXPECT_THAT(name_error, HoldsErrorContaining("where text was expected"));

  MappedMessage both;
  // The later call is damaged first, so the order of the damage cannot explain which error is
  // reported.
  second_inputs(both.root);
  first_name(both.root);
  EXPECT_THAT(read_host_exchange(both.read().getHostExchange()), HoldsError(name_error.error()));
}

}  // namespace
}  // namespace qel_package
