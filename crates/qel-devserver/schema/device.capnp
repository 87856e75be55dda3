# The device server's wire protocol: the operations of one device (the
# driver's Transport) and the server that hands devices out, as Cap'n Proto
# RPC over a Unix socket. Host pages travel as memfd descriptors attached to
# `Memory` capabilities, never as bytes.
@0xfe2399bef66e63cf;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qel_devwire::schema");

# The result of every operation that can fail; `ok` carries nothing.
struct Outcome {
  enum Kind {
    ok @0;
    invalid @1;
    timeout @2;
    io @3;
  }
  kind @0 :Kind;
  text @1 :Text;    # the reason (invalid, timeout) or the failed operation (io)
  errno @2 :Int32;  # io only
}

# One device of the server as `list` and `open` describe it.
struct DeviceInfo {
  index @0 :UInt32;
  tiles @1 :UInt32;
  memory @2 :UInt64;   # bytes per tile
  busy @3 :Bool;       # a client holds it
  ownerPid @4 :Int32;  # that client's process (0 when free)
  handler @5 :Text;    # what the simulated tiles do on a declared call's doorbell
}

struct Slice {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

# A host call the tile programs serve, as far as the handler needs it.
struct Call {
  command @0 :UInt32;
  inputs @1 :List(Slice);
  outputs @2 :List(Slice);
}

# Carries one memfd (the descriptor attached to the capability); no methods.
interface Memory {}

# Carries one end of a SOCK_SEQPACKET socket pair (the descriptor attached
# to the capability); no methods.
interface Socket {}

struct Page {
  index @0 :UInt32;
  size @1 :UInt64;    # must equal the descriptor's size; 0 for an empty page (no memory)
  memory @2 :Memory;
}

interface Devices {
  list @0 () -> (devices :List(DeviceInfo));
  # Takes device `device` for this connection until the returned capability
  # is dropped or the connection ends; a busy device is refused.
  open @1 (device :UInt32) -> (outcome :Outcome, device :Device, info :DeviceInfo);
}

# Timeouts are nanoseconds from the moment the server reads the request.
interface Device {
  reset @0 (timeoutNs :UInt64) -> (outcome :Outcome);
  sendPackets @1 (tile :UInt32, packets :Data, timeoutNs :UInt64) -> (outcome :Outcome);
  loadComplete @2 (tile :UInt32) -> (outcome :Outcome, complete :Bool);
  writeConfig @3 (offset :UInt32, value :UInt32) -> (outcome :Outcome);
  readConfig @4 (offset :UInt32) -> (outcome :Outcome, value :UInt32);
  readStatus @5 (tile :UInt32) -> (outcome :Outcome, status :UInt32);
  claimSession @6 () -> (outcome :Outcome);
  releaseSession @7 () -> ();
  exposePages @8 (pages :List(Page), timeoutNs :UInt64) -> (outcome :Outcome);
  setCommandLocation @9 (page :UInt32, offset :UInt64) -> (outcome :Outcome);
  start @10 (command :UInt32) -> (outcome :Outcome);
  ringDoorbell @11 (timeoutNs :UInt64) -> (outcome :Outcome);
  waitMark @12 (mark :UInt32, timeoutNs :UInt64) -> (outcome :Outcome);
  # What the package's tile programs would do: reach `startupMark` once
  # started, and serve each call's command with the server's handler.
  setPrograms @13 (startupMark :UInt32, calls :List(Call)) -> (outcome :Outcome);
  # Opens a lane (see qel_devserver/wire.hpp): `socket` carries its requests
  # and replies, `staging` (a memfd of `stagingSize` bytes, sealed against
  # shrinking) the load packets of its requests.
  openLane @14 (socket :Socket, staging :Memory, stagingSize :UInt64) -> (outcome :Outcome);
}
