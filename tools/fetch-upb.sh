#!/bin/sh
# Fetches the upb runtime (as of protobuf v21.12) from the protobuf source
# package of the machine's Debian or Ubuntu archive, extracts the five files
# the package builds from into src/upb/, and applies the patches of
# tools/upb-patches/ in name order. Nothing is fetched when the files are
# already there (as in a source tarball): a tree patched with the current
# patches is left alone, and one patched with other patches is patched anew
# from the pristine copies kept in src/upb/pristine/.
#
# With --test-protos it also makes sure that tools/test-protos/ holds the
# release's two test schemas (test_messages_proto2.proto and
# test_messages_proto3.proto), which the round-trip tests read; they are
# taken from the same tarball, whenever it is fetched.
#
#   sh tools/fetch-upb.sh           # from the machine's apt sources
#   sh tools/fetch-upb.sh FILE      # from protobuf_3.21.12.orig.tar.gz at FILE
#   sh tools/fetch-upb.sh --test-protos [FILE]
set -eu

want_protos=no
if [ "${1:-}" = "--test-protos" ]; then
  want_protos=yes
  shift
fi

here=$(cd "$(dirname "$0")/.." && pwd)
dest="$here/src/upb"
pristine="$dest/pristine"
patches="$here/tools/upb-patches"
stamp="$dest/PATCHES"
files="php/ext/google/protobuf/php-upb.c php/ext/google/protobuf/php-upb.h
third_party/utf8_range/utf8_range.h third_party/utf8_range/naive.c
third_party/utf8_range/range2-sse.c"
protos_dir="$here/tools/test-protos"
proto_files="src/google/protobuf/test_messages_proto2.proto src/google/protobuf/test_messages_proto3.proto"
version=3.21.12
tarball=protobuf_$version.orig.tar.gz
sha256=930c2c3b5ecc6c9c12615cf5ad93f1cd6e12d0aba862b572e076259970ac3a53

# Every failure is one line: what went wrong, and what to do instead.
fail() {
  echo "fetch-upb: $1; instead, install from a tarball that R CMD build made of a set-up checkout (it carries upb), or get Debian's $tarball (sha256 $sha256, in any Debian mirror's pool/main/p/protobuf/) and run: sh tools/fetch-upb.sh FILE" >&2
  exit 1
}

# php-upb.* sit at the top of src/upb; utf8_range keeps its own path, which
# php-upb.h includes as "third_party/utf8_range/utf8_range.h".
target() {
  case "$1" in
    php/*) echo "$dest/$(basename "$1")" ;;
    *) echo "$dest/$1" ;;
  esac
}

# The patch set, as the stamp records it: one line per patch with its
# POSIX checksum (cksum is everywhere R runs configure).
patch_list() {
  for p in "$patches"/*.patch; do
    [ -f "$p" ] && echo "$(basename "$p") $(cksum < "$p")"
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

sha256_of() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d' ' -f1
  else
    shasum -a 256 "$1" | cut -d' ' -f1
  fi
}

have_protos() {
  for f in $proto_files; do
    [ -f "$protos_dir/$(basename "$f")" ] || return 1
  done
}

# Nothing left to fetch once upb is in place: done, unless the test schemas
# are wanted and missing, which the tarball is then fetched for alone.
upb_ready=no
have_all=yes
for f in $files; do
  [ -f "$(target "$f")" ] || have_all=no
done
if [ "$have_all" = yes ] && [ $# -eq 0 ]; then
  # A tree without the patch files builds from the sources it has.
  if [ ! -d "$patches" ] || { [ -f "$stamp" ] && [ "$(patch_list)" = "$(cat "$stamp")" ]; }; then
    upb_ready=yes
  elif [ -f "$pristine/php-upb.c" ] && [ -f "$pristine/php-upb.h" ]; then
    apply_patches
    echo "fetch-upb: upb patched anew with tools/upb-patches"
    upb_ready=yes
  fi
  # Files without a matching stamp or pristine copies: fetch again.
  if [ "$upb_ready" = yes ] && { [ "$want_protos" = no ] || have_protos; }; then
    exit 0
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# apt confined to the private folder: the machine's apt setup is not touched.
apt_private() {
  cmd=$1
  shift
  "$cmd" -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/parts" \
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" "$@"
}

# The reason apt gives in a log, on one line: its first error or warning,
# else its last line.
apt_reason() {
  grep -m 1 '^E:' "$1" || grep -m 1 '^W:' "$1" || tail -n 1 "$1" || echo "no reason given"
}

# deb-src entries derived from the machine's own Debian or Ubuntu sources,
# so that no mirror is named here: deb822 stanzas (*.sources) and one-line
# entries (sources.list, *.list), each written to a file of its own in
# parts/, numbered from 01, the distribution's own files first (so 01 is its
# main suite). Prints the number of entries.
source_entries() {
  n=0
  seen=" "
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/ubuntu.sources \
           /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    case "$seen" in *" $f "*) continue ;; esac
    seen="$seen$f "
    case "$f" in
      *.sources)
        # Enabled stanzas of binary packages from an archive whose URI
        # names debian or ubuntu become stanzas of source packages.
        n=$(awk -v out="$work/parts" -v n="$n" '
          BEGIN { RS = "" }
          {
            types = ""; uris = ""; enabled = "yes"
            m = split($0, line, "\n")
            for (i = 1; i <= m; i++) {
              colon = index(line[i], ":")
              if (line[i] ~ /^[ \t#]/ || colon == 0) continue
              field = tolower(substr(line[i], 1, colon - 1))
              value = " " tolower(substr(line[i], colon + 1)) " "
              if (field == "types") types = value
              else if (field == "uris") uris = value
              else if (field == "enabled") enabled = value
            }
            if (types !~ /[ \t]deb[ \t]/ || uris !~ /debian|ubuntu/ || enabled ~ /no/) next
            n++
            file = sprintf("%s/%02d.sources", out, n)
            for (i = 1; i <= m; i++) {
              if (tolower(line[i]) ~ /^types:/) line[i] = "Types: deb-src"
              print line[i] > file
            }
            close(file)
          }
          END { print n }' "$f") ;;
      *)
        # "deb [options] URI suite components" from an archive whose URI
        # names debian or ubuntu becomes the same line with deb-src.
        n=$(awk -v out="$work/parts" -v n="$n" '
          $1 == "deb" {
            i = 2
            if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
            uri = tolower($i)
            if (uri !~ /debian|ubuntu/ || uri ~ /^cdrom:/) next
            line = $0
            sub(/^[ \t]*deb/, "deb-src", line)
            n++
            file = sprintf("%s/%02d.list", out, n)
            print line > file
            close(file)
          }
          END { print n }' "$f") ;;
    esac
  done
  echo "$n"
}

if [ $# -gt 0 ]; then
  [ -f "$1" ] || fail "no file $1"
  cp "$1" "$work/$tarball"
else
  command -v apt-get >/dev/null 2>&1 || fail "this machine has no apt-get"
  mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial"
  chmod 755 "$work"  # apt downloads as its own user, _apt
  [ "$(source_entries)" -gt 0 ] ||
    fail "no Debian or Ubuntu entry in apt's sources (sources.list, sources.list.d)"

  # The first entry alone (the main suite) when the others (security,
  # updates) carry no source index.
  if ! apt_private apt-get update >"$work/update.log" 2>&1; then
    for p in "$work/parts"/*; do
      case "$(basename "$p")" in 01.*) ;; *) rm -f "$p" ;; esac
    done
    apt_private apt-get update >"$work/update.log" 2>&1 ||
      fail "apt could not read the source index: $(apt_reason "$work/update.log")"
  fi

  # The release's package, whatever the archive's revision of it.
  versions=$(apt_private apt-cache showsrc protobuf 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  wanted=$(echo "$versions" | grep -m 1 "^$(echo "$version" | sed 's/\./\\./g')-" || true)
  if [ -z "$wanted" ]; then
    # apt-get update succeeds when indexes fail to download (no network).
    if grep -q '^[EW]:' "$work/update.log"; then
      fail "apt could not read the source index: $(apt_reason "$work/update.log")"
    fi
    have=$(echo "${versions:-none}" | tr '\n' ' ')
    fail "the apt sources have no protobuf $version source package (they have: ${have% })"
  fi
  (cd "$work" && apt_private apt-get source --download-only "protobuf=$wanted") \
    >"$work/source.log" 2>&1 ||
    fail "apt could not download protobuf $wanted: $(apt_reason "$work/source.log")"
  [ -f "$work/$tarball" ] || fail "protobuf $wanted comes without $tarball"
fi

got=$(sha256_of "$work/$tarball")
[ "$got" = "$sha256" ] || fail "$tarball has sha256 $got, not the release's"
command -v patch >/dev/null 2>&1 || { echo "fetch-upb: patch is missing; install it" >&2; exit 1; }

paths=""
for f in $files $proto_files; do paths="$paths protobuf-$version/$f"; done
# shellcheck disable=SC2086
tar -xzf "$work/$tarball" -C "$work" $paths
mkdir -p "$protos_dir"
for f in $proto_files; do cp "$work/protobuf-$version/$f" "$protos_dir/"; done
if [ "$upb_ready" = yes ]; then
  echo "fetch-upb: test schemas extracted into $protos_dir"
  exit 0
fi
for f in $files; do
  t=$(target "$f")
  mkdir -p "$(dirname "$t")"
  cp "$work/protobuf-$version/$f" "$t"
done
mkdir -p "$pristine"
cp "$dest/php-upb.c" "$dest/php-upb.h" "$pristine/"
apply_patches
echo "fetch-upb: upb (protobuf v21.12) extracted into $dest and patched"
