#!/bin/sh
# Regenerates the example data under inst/extdata from its sources with
# protoc: the descriptor sets of addressbook.proto and events.proto (the
# nested data of the vignette), person.bin (one message,
# from person.txt) and people.bin (a length-delimited stream of the
# messages of people.txt, one a line, each after its length as a varint),
# so that the stream the docs read was written by protobuf's own runtime.
set -eu
cd "$(dirname "$0")/../inst/extdata"

protoc --include_imports --descriptor_set_out=addressbook.desc addressbook.proto
protoc --include_imports --descriptor_set_out=events.desc events.proto
protoc --descriptor_set_in=addressbook.desc --encode=tutorial.Person < person.txt > person.bin

message=$(mktemp)
trap 'rm -f "$message"' EXIT
: > people.bin
grep -v '^#' people.txt | while IFS= read -r line; do
  printf '%s\n' "$line" | protoc --descriptor_set_in=addressbook.desc --encode=tutorial.Person > "$message"
  size=$(wc -c < "$message")
  # A varint below 128 is one byte: the size itself.
  if [ "$size" -ge 128 ]; then
    echo "make-extdata: a message of people.txt takes $size bytes; keep each below 128" >&2
    exit 1
  fi
  printf "\\$(printf '%03o' "$size")" >> people.bin
  cat "$message" >> people.bin
done
