# The profile message: cycle profiles of the tiles of one run of an
# application, stored as one Cap'n Proto message with root `Profile`.
#
# This file is a storage format: never renumber, retype or remove a field.
# Every cycle count is a count of tile clock cycles, measured from the start
# of the run unless the field says otherwise.

@0xe6f0c473b7360286;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qel_package::schema");

# What a tile does during a program step.
enum StepKind @0x9b98a9c557b4fe54 {
  exchange @0;         # moves data between tiles or to and from the host
  compute @1;          # runs code on the tile's own data
  synchronization @2;  # waits for the other tiles at a barrier
  idle @3;             # has nothing to do
}

# One step of the tile program, as the compiler laid it out.
struct ProfileStep @0xd702bf4b7ca46120 {
  id @0 :UInt32;               # the step's number within the program
  kind @1 :StepKind;
  estimatedCycles @2 :UInt64;  # the compiler's estimate of the step's duration in cycles
  name @3 :Text;               # the step's name, for people
  tiles @4 :List(UInt32);      # physical tile numbers of the tiles that run the step
  attributes @5 :List(MetadataEntry);  # free-form facts about the step (source location, op name)
  sourceLine @6 :UInt32;       # line of the step's source operation, 0 when unknown
}

# One key and value of free-form metadata.
struct MetadataEntry @0xd09ca91ab489eefb {
  key @0 :Text;
  value @1 :Text;
}

# One execution of a step on one tile.
struct CycleSample @0xc99efe04a8ca432d {
  startCycle @0 :UInt64;  # cycle at which the step began on the tile
  cycles @1 :UInt64;      # duration of the execution in cycles
  step @2 :ProfileStep;   # the step that ran
}

# The samples of one tile, in the order in which they ran.
struct TileProfile @0xfdab754acd4f8c64 {
  physicalTile @0 :UInt32;
  samples @1 :List(CycleSample);
}

# The root of a profile message.
struct Profile @0xb628d6783b92d03f {
  clockFrequency @0 :UInt64;  # tile clock in hertz, to turn cycle counts into time; 0 when unknown
  totalCycles @1 :UInt64;     # cycles from the start to the end of the run
  tiles @2 :List(TileProfile);
}
