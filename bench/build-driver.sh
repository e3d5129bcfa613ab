#!/bin/sh
# Builds bench/driver from bench/bare_upb.c with the flags R compiles upb with.
set -eu
cd "$(dirname "$0")/.."
cflags=$(R CMD config CFLAGS)
gcc $cflags -DNDEBUG -Isrc/upb bench/bare_upb.c src/upb/php-upb.c \
  src/upb/third_party/utf8_range/naive.c -o bench/driver
