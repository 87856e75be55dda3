@0xd1c5a0f7e3b2a901;

# A message of the consumer's own: a note about a package it wrote.
struct Note {
  producer @0 :Text;
  size @1 :UInt64;
}
