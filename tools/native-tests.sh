#!/bin/sh
# Builds and runs tests/native/internals.cpp against the objects that
# R CMD INSTALL left in src/, with R embedded. Ends with "N passed, N failed".
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
for o in init schema decode to_r; do
  [ -f "src/$o.o" ] || { echo "native tests: build the package in place first (R CMD INSTALL .)" >&2; exit 1; }
done
objects=""
for o in src/*.o; do objects="$objects $o"; done
protoc --include_imports --descriptor_set_out="$work/fixtures.desc" \
  --proto_path=tests/testthat/proto types3.proto types2.proto ext.proto
cxx=$(R CMD config CXX17)
cxxflags=$(R CMD config CXX17FLAGS)
$cxx $cxxflags -std=gnu++17 $(R CMD config --cppflags) -DNDEBUG -Isrc/upb -Isrc \
  tests/native/internals.cpp $objects src/upb/libvtlupb.a \
  $(R CMD config --ldflags) -o "$work/internals"
R_HOME=$(R RHOME) "$work/internals" "$work/fixtures.desc"
