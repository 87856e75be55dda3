# The application package message: one compiled application for the qel21
# tiled accelerator, stored as one Cap'n Proto message with root `Application`.
#
# This file is a storage format that packages keep for years: never renumber,
# retype or remove a field. Add new fields only with the next free ordinal.
# Sizes, offsets and positions are in bytes; tile addresses are 32-bit
# addresses in a tile's memory; host-side offsets and sizes are 64-bit.

@0x87c6952e487ab183;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qel_package::schema");

# How a blob's bytes are stored in `Blob.data`.
enum BlobCodec @0xba6bc0b5c63e28fc {
  raw @0;   # the stored bytes are the content as is
  zstd @1;  # the stored bytes are one zstd frame (which may declare its content size)
}

# One content-addressed blob: the bytes that tile segments are loaded from.
struct Blob @0x9b390d85f63a7946 {
  codec @0 :BlobCodec;
  size @1 :UInt64;   # length of the content (after decompression)
  digest @2 :Data;   # the 32-byte SHA-256 digest of the content, never of the stored form
  data @3 :Data;     # the stored bytes: the content itself, or one zstd frame
}

# One loadable piece of a tile image.
struct Segment @0x838c8d0187e1bd22 {
  address @0 :UInt32;     # tile address at which the segment starts
  memorySize @1 :UInt32;  # size of the segment in tile memory
  blobIndex @2 :UInt32;   # index into `Application.blobs` of the blob holding the file bytes
  blobOffset @3 :UInt64;  # position of the segment's first file byte within that blob
  fileSize @4 :UInt32;    # number of file bytes taken from the blob
  flags @5 :UInt32;       # segment flags, carried unchanged
}

# The program image of one physical tile.
struct TileImage @0xbfdfc3fbd6697acb {
  physicalTile @0 :UInt32;       # the tile that runs this image; unique in a package
  entryPoint @1 :UInt32;         # entry point of the tile program
  segments @2 :List(Segment);
  commandAddress @3 :UInt32;     # tile address of the tile's command location
  diagnosticAddress @4 :UInt32;  # tile address of the tile's diagnostic area
}

# The piece of a tensor that lies on one tile.
struct RegionSlice @0xa3e1374094e33b11 {
  tile @0 :UInt32;         # physical tile number
  tileAddress @1 :UInt32;  # tile address of the piece
  fileOffset @2 :UInt64;   # position of the piece within the tensor's host-side data
  size @3 :UInt64;         # length of the piece
}

# One named tensor and where its pieces lie.
struct Binding @0x9d1665300d24e8f9 {
  name @0 :Text;             # unique over inputs, outputs and weights together
  dtype @1 :Text;            # name of the element type
  shape @2 :List(UInt32);    # the dimensions, in order
  slices @3 :List(RegionSlice);
}

# One page of host memory.
struct HostPage @0x8b4f19b24df08433 {
  index @0 :UInt32;  # the page's number; unique in a package
  size @1 :UInt64;
}

# One run of bytes in one host page.
struct HostSlice @0xbfe2f7384f063132 {
  page @0 :UInt32;        # `HostPage.index` of the page that holds the bytes
  pageOffset @1 :UInt64;  # position of the first byte within the page
  fileOffset @2 :UInt64;  # position of the same bytes within the call's host-side data
  size @3 :UInt64;
}

# One call from the application to the host.
struct HostCall @0xa5cbc8e92b84f6f5 {
  name @0 :Text;
  command @1 :UInt32;
  phases @2 :UInt32;
  inputs @3 :List(HostSlice);   # host storage the call reads, in order
  outputs @4 :List(HostSlice);  # host storage the call writes, in order
  invocations @5 :UInt32;
  inputBatchEnds @6 :List(UInt32);   # exclusive slice index ending each input batch; empty: one slice per batch
  outputBatchEnds @7 :List(UInt32);  # the same for the outputs
}

# The host memory pages and host calls of an application.
struct HostExchange @0xb57ff4fa27383533 {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;    # `HostPage.index` of the page holding the command location
  commandOffset @2 :UInt64;  # position of the command location within that page
  pages @3 :List(HostPage);
  attachOrder @4 :List(UInt32);  # page numbers, in the order the pages are attached
  calls @5 :List(HostCall);
}

# One named entry point of the application.
struct EntryPoint @0x938ce113ae055d4f {
  name @0 :Text;
  command @1 :UInt32;
  externalSyncs @2 :UInt32;  # count of external synchronisations
}

# One device configuration register write.
struct DeviceConfigWrite @0xb45fa72560e0b97e {
  offset @0 :UInt32;  # register offset; unique in a package
  value @1 :UInt32;
}

# The root of a package message.
struct Application @0xa03acce2ce2c99cf {
  formatVersion @0 :UInt32;  # 1 for this layout; a reader refuses any version it does not know
  producer @1 :Text;         # name and version of the library that wrote the message
  compilerVersion @2 :Text;  # version of the compiler that produced the application
  blobs @3 :List(Blob);      # a segment refers to a blob by its position in this list
  tiles @4 :List(TileImage);
  inputs @5 :List(Binding);
  outputs @6 :List(Binding);
  weights @7 :List(Binding);
  hostExchange @8 :HostExchange;
  entryPoints @9 :List(EntryPoint);
  deviceConfigWrites @10 :List(DeviceConfigWrite);
  totalBlobSize @11 :UInt64;    # sum of every `Blob.size`, so a reader can refuse a package before allocating
  largestBlobSize @12 :UInt64;  # the largest `Blob.size`: the one buffer a blob-by-blob reader needs
  digest @13 :Data;             # 32-byte application digest of the records (SHA-256 over the encoding
                                # of qel_package/digest.hpp); always written, and a reader
                                # refuses a package without it unless told to accept one
}
