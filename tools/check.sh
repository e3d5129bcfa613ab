#!/bin/sh
# Builds the source tarball of this set-up checkout and runs R CMD check
# --no-manual on it in a scratch folder; fails when the check reports an
# ERROR or a WARNING. As root, the check runs with apt's sources hidden (a
# mount namespace of its own), so the tarball must install from the upb
# sources it carries. Further arguments go to R CMD check (e.g. --as-cran).
#
#   sh tools/check.sh [R CMD check options]
set -eu
cd "$(dirname "$0")/.."
here=$(pwd)

# What the build and the check need: R, the packages DESCRIPTION names, and
# protoc, with which the tests compile their schemas.
sh tools/apt-need.sh check r-base-dev protobuf-compiler
# --as-cran also checks the shell scripts (configure) for bashisms, and
# the vignette PDFs for size (qpdf).
case " $* " in *" --as-cran "*) sh tools/apt-need.sh check devscripts qpdf ;; esac
packages=$(Rscript -e '
  fields <- read.dcf("DESCRIPTION", c("Depends", "Imports", "LinkingTo", "Suggests"))
  names <- unlist(strsplit(gsub("\\([^)]*\\)", "", fields[!is.na(fields)]), "[,[:space:]]+"))
  base <- rownames(installed.packages(priority = "base"))
  cat(paste0("r-cran-", tolower(setdiff(names[nzchar(names)], c("R", base)))))')
# shellcheck disable=SC2086
sh tools/apt-need.sh check $packages

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
(cd "$work" && R CMD build "$here" >build.log 2>&1) || { cat "$work/build.log" >&2; exit 1; }
tarball=$(ls "$work"/*.tar.gz)
tar -tzf "$tarball" | grep -q '/src/upb/php-upb\.c$' ||
  { echo "check: $(basename "$tarball") carries no upb sources: run tools/setup.sh first" >&2; exit 1; }

hide_apt=""
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && unshare -m true 2>/dev/null; then
  mkdir "$work/empty"
  hide_apt="mount --bind '$work/empty' /etc/apt/sources.list.d &&"
  [ -f /etc/apt/sources.list ] && hide_apt="$hide_apt mount --bind /dev/null /etc/apt/sources.list &&"
fi
note=""
[ -n "$hide_apt" ] && note=" (apt sources hidden)"
echo "check: R CMD check --no-manual ${*:+$* }$(basename "$tarball")$note"
status=0
if [ -n "$hide_apt" ]; then
  unshare -m sh -c "$hide_apt cd '$work' && R CMD check --no-manual $* '$tarball'" \
    >"$work/check.out" 2>&1 || status=$?
else
  (cd "$work" && R CMD check --no-manual "$@" "$tarball") >"$work/check.out" 2>&1 || status=$?
fi

log=$(ls "$work"/*.Rcheck/00check.log 2>/dev/null || true)
if [ -z "$log" ]; then
  cat "$work/check.out" >&2
  echo "check: R CMD check left no log" >&2
  exit 1
fi
# The findings: every check whose result is not OK, with what it said.
awk '/^\* / { show = / \.\.\. (NOTE|WARNING|ERROR)$/ } show' "$log"
line=$(grep '^Status:' "$log" || echo "Status: unfinished")
echo "check: $line"
if [ "$status" != 0 ] || echo "$line" | grep -Eq 'ERROR|WARNING|unfinished'; then
  for f in "$work"/*.Rcheck/00install.out "$work"/*.Rcheck/tests/*.Rout.fail; do
    case "$f" in *00install.out) grep -q '^\* DONE' "$f" 2>/dev/null && continue ;; esac
    [ -f "$f" ] && { echo "--- $(basename "$f"), last lines"; tail -n 40 "$f"; }
  done
  exit 1
fi
