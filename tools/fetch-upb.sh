#!/bin/sh
# Fetches the upb runtime (as of protobuf v21.12) from Debian's protobuf
# source package, extracts the five files the package builds from into
# src/upb/, and applies the patches of tools/upb-patches/ in name order.
# Nothing is fetched when the files are already there: a tree patched with
# the current patches is left alone, and one patched with other patches is
# patched anew from the pristine copies kept in src/upb/pristine/.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
dest="$here/src/upb"
pristine="$dest/pristine"
patches="$here/tools/upb-patches"
stamp="$dest/PATCHES"
files="php/ext/google/protobuf/php-upb.c php/ext/google/protobuf/php-upb.h
third_party/utf8_range/utf8_range.h third_party/utf8_range/naive.c
third_party/utf8_range/range2-sse.c"
sha256=930c2c3b5ecc6c9c12615cf5ad93f1cd6e12d0aba862b572e076259970ac3a53
tarball=protobuf_3.21.12.orig.tar.gz

# php-upb.* sit at the top of src/upb; utf8_range keeps its own path, which
# php-upb.h includes as "third_party/utf8_range/utf8_range.h".
target() {
  case "$1" in
    php/*) echo "$dest/$(basename "$1")" ;;
    *) echo "$dest/$1" ;;
  esac
}

# The patch set, as the stamp records it: one line per patch with its
# checksum.
patch_list() {
  for p in "$patches"/*.patch; do
    [ -f "$p" ] && echo "$(basename "$p") $(sha256sum "$p" | cut -d' ' -f1)"
  done
  return 0
}

# Copies the pristine files over the working ones and applies every patch.
apply_patches() {
  cp "$pristine/php-upb.c" "$pristine/php-upb.h" "$dest/"
  for p in "$patches"/*.patch; do
    [ -f "$p" ] || continue
    patch --quiet --forward --no-backup-if-mismatch -p1 -d "$dest" < "$p" || {
      echo "fetch-upb: $(basename "$p") does not apply" >&2; exit 1; }
  done
  patch_list > "$stamp"
}

have_all=yes
for f in $files; do
  [ -f "$(target "$f")" ] || have_all=no
done
if [ "$have_all" = yes ]; then
  if [ -f "$stamp" ] && [ "$(patch_list)" = "$(cat "$stamp")" ]; then
    exit 0
  fi
  if [ -f "$pristine/php-upb.c" ] && [ -f "$pristine/php-upb.h" ]; then
    apply_patches
    echo "fetch-upb: upb patched anew with tools/upb-patches"
    exit 0
  fi
  # Files without a stamp or pristine copies (an older checkout): fetch again.
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial"

# deb-src stanzas derived from the machine's own Debian sources, so that no
# mirror is named here. The first stanza alone is the fallback when the
# others (security, updates) carry no source index.
src=""
for cand in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
  if [ -f "$cand" ] && grep -q '^URIs:.*debian' "$cand"; then src=$cand; break; fi
done
if [ -z "$src" ]; then
  echo "fetch-upb: no deb822 Debian sources file found under /etc/apt/sources.list.d" >&2
  exit 1
fi

apt_private() {
  apt-get -q -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$work/parts" \
    -o Dir::State::Lists="$work/lists" \
    -o Dir::Cache="$work/cache" "$@"
}

sed 's/^Types:.*/Types: deb-src/' "$src" > "$work/parts/src.sources"
if ! apt_private update >"$work/update.log" 2>&1; then
  awk 'BEGIN{RS=""; ORS="\n\n"} NR==1' "$work/parts/src.sources" > "$work/parts/one"
  mv "$work/parts/one" "$work/parts/src.sources"
  apt_private update >"$work/update.log" 2>&1 || {
    cat "$work/update.log" >&2; exit 1; }
fi
(cd "$work" && apt_private source --download-only protobuf >"$work/source.log" 2>&1) || {
  cat "$work/source.log" >&2; exit 1; }

got=$(sha256sum "$work/$tarball" | cut -d' ' -f1)
if [ "$got" != "$sha256" ]; then
  echo "fetch-upb: checksum mismatch for $tarball" >&2
  exit 1
fi

paths=""
for f in $files; do paths="$paths protobuf-3.21.12/$f"; done
# shellcheck disable=SC2086
tar -xzf "$work/$tarball" -C "$work" $paths
for f in $files; do
  t=$(target "$f")
  mkdir -p "$(dirname "$t")"
  cp "$work/protobuf-3.21.12/$f" "$t"
done
mkdir -p "$pristine"
cp "$dest/php-upb.c" "$dest/php-upb.h" "$pristine/"
apply_patches
echo "fetch-upb: upb (protobuf v21.12) extracted into $dest and patched"
