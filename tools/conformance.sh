#!/bin/sh
# Runs protobuf 3.21.12's conformance suite (binary, JSON and text format)
# against vantel: builds the conformance_test_runner from the conformance/
# folder of Debian's protobuf source package against Debian's libprotobuf,
# once, and runs it with tools/conformance-testee.R, which answers the
# runner's requests through vantel's own functions. Prints the runner's
# summary and exits non-zero when a test fails.
#
#   sh tools/conformance.sh [--build-only] [RUNNER FLAGS...]
#
# RUNNER FLAGS go to the runner as they are (for example --verbose, or
# --enforce_recommended). The build lives in tools/conformance-build/ (not
# part of the package); delete it to build again. The testee uses the
# package as R_LIBS finds it.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/tools/conformance-build"
version=3.21.12
src="$build/protobuf-$version"

build_only=no
if [ "${1:-}" = --build-only ]; then
  build_only=yes
  shift
fi

sh tools/apt-need.sh conformance g++ make libprotobuf-dev protobuf-compiler
mkdir -p "$build"

if [ ! -x "$build/conformance_test_runner" ]; then
  if [ ! -f "$src/conformance/conformance_test.cc" ]; then
    [ -f "$build/protobuf.tar.gz" ] || sh tools/fetch-upb.sh --tarball "$build/protobuf.tar.gz"
    tar -xzf "$build/protobuf.tar.gz" -C "$build" "protobuf-$version/conformance" \
      "protobuf-$version/src/google/protobuf/test_messages_proto3.proto" \
      "protobuf-$version/src/google/protobuf/test_messages_proto2.proto" \
      "protobuf-$version/src/google/protobuf/stubs/stringprintf.h"
  fi
  # Debian's libprotobuf exports StringPrintf but leaves its header out of
  # libprotobuf-dev; the release's own header declares it.
  mkdir -p "$build/include/google/protobuf/stubs"
  cp "$src/src/google/protobuf/stubs/stringprintf.h" "$build/include/google/protobuf/stubs/"
  gen="$build/gen"
  mkdir -p "$gen"
  # The generated code must come from the protoc of the libprotobuf it
  # links with: both are Debian's 3.21.12.
  protoc --cpp_out="$gen" --proto_path="$src/src" \
    google/protobuf/test_messages_proto3.proto google/protobuf/test_messages_proto2.proto
  protoc --cpp_out="$gen" --proto_path="$src/conformance" conformance.proto
  c="$src/conformance"
  objs=""
  for f in "$c/conformance_test.cc" "$c/conformance_test_runner.cc" \
           "$c/conformance_test_main.cc" "$c/binary_json_conformance_suite.cc" \
           "$c/text_format_conformance_suite.cc" "$c/third_party/jsoncpp/jsoncpp.cpp" \
           "$gen/conformance.pb.cc" "$gen/google/protobuf/test_messages_proto3.pb.cc" \
           "$gen/google/protobuf/test_messages_proto2.pb.cc"; do
    o="$build/obj/$(basename "$f" | sed 's/\.[a-z]*$//').o"
    mkdir -p "$build/obj"
    if [ ! -f "$o" ]; then
      echo "conformance: compiling $(basename "$f")"
      nice g++ -std=c++17 -O1 -pthread -I"$gen" -I"$c" -I"$build/include" -c "$f" -o "$o.tmp"
      mv "$o.tmp" "$o"
    fi
    objs="$objs $o"
  done
  # shellcheck disable=SC2086
  g++ -pthread $objs -lprotobuf -o "$build/conformance_test_runner"
  echo "conformance: built $build/conformance_test_runner"
fi
[ "$build_only" = no ] || exit 0

# The descriptor set the testee loads: the request and response messages
# and the two test message types with the well-known types they use.
desc="$build/conformance.desc"
if [ ! -f "$desc" ]; then
  protoc --include_imports --descriptor_set_out="$desc" --proto_path="$src/src" \
    --proto_path="$src/conformance" conformance.proto \
    google/protobuf/test_messages_proto3.proto google/protobuf/test_messages_proto2.proto
fi

testee="$build/testee.sh"
printf '#!/bin/sh\nexec Rscript --vanilla "%s" "%s"\n' \
  "$root/tools/conformance-testee.R" "$desc" > "$testee"
chmod +x "$testee"
# The runner's failure lists: none. Every test counts.
: > "$build/empty_failure_list.txt"
cd "$build"
./conformance_test_runner --failure_list "$build/empty_failure_list.txt" \
  --text_format_failure_list "$build/empty_failure_list.txt" "$@" "$testee"
